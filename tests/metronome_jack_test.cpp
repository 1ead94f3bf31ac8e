#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "jack_server.hpp"
#include "metronome/audio_output.hpp"
#include "metronome/metronome.hpp"

namespace veltro::metronome {
namespace {

using namespace std::chrono_literals;
using testing::JackServer;

// A JACK client with one input port that keeps everything it hears.
class Listener {
 public:
  static std::unique_ptr<Listener> Open(std::size_t capacityFrames) {
    std::unique_ptr<Listener> l(new Listener(capacityFrames));
    jack_status_t status{};
    l->client_ = jack_client_open("veltro-listener", JackNoStartServer, &status);
    if (l->client_ == nullptr) return nullptr;
    l->in_ = jack_port_register(l->client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (l->in_ == nullptr) return nullptr;
    jack_set_process_callback(l->client_, &Listener::process, l.get());
    if (jack_activate(l->client_) != 0) return nullptr;
    return l;
  }
  ~Listener() {
    if (client_ != nullptr) jack_client_close(client_);
  }

  // Connects every audio output port whose name matches pattern to our input.
  int ConnectFrom(const char* pattern) {
    const char** ports = jack_get_ports(client_, pattern, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    int n = 0;
    for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
      if (jack_connect(client_, *p, jack_port_name(in_)) == 0) ++n;
    }
    jack_free(ports);
    return n;
  }
  void Close() {
    jack_client_close(client_);
    client_ = nullptr;
  }
  std::vector<float> Heard() const {
    return {samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(written_.load())};
  }

 private:
  explicit Listener(std::size_t capacity) : samples_(capacity) {}

  static int process(jack_nframes_t frames, void* self) {
    auto* l = static_cast<Listener*>(self);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(l->in_, frames));
    const std::size_t at = l->written_.load(std::memory_order_relaxed);
    const std::size_t n = std::min<std::size_t>(frames, l->samples_.size() - at);
    std::copy(in, in + n, l->samples_.begin() + static_cast<std::ptrdiff_t>(at));
    l->written_.store(at + n, std::memory_order_release);
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  std::vector<float> samples_;
  std::atomic<std::size_t> written_{0};
};

// First sample above the threshold after a quiet spell longer than a click.
std::vector<std::size_t> onsets(const std::vector<float>& s, int rate) {
  std::vector<std::size_t> out;
  const std::size_t refractory = static_cast<std::size_t>(rate) / 10;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > 0.05f && (out.empty() || i - out.back() > refractory)) out.push_back(i);
  }
  return out;
}

// From the zero crossings of the first 30 ms after the onset.
double frequencyAt(const std::vector<float>& s, std::size_t onset, int rate) {
  const std::size_t len = static_cast<std::size_t>(rate) * 30 / 1000;
  int crossings = 0;
  for (std::size_t i = onset + 1; i < onset + len && i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  return crossings / (2 * 0.030);
}

TEST(MetronomeJack, ClicksReachJackHalfASecondApartWithTheAccentHigher) {
  auto server = JackServer::Start();
  ASSERT_NE(server, nullptr);
  constexpr int kRate = JackServer::kSampleRate;

  auto out = NewAudioOutput(DefaultContextOptions());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  (*out)->WaitReady();
  ASSERT_EQ((*out)->Backend(), "jack");

  auto listener = Listener::Open(static_cast<std::size_t>(kRate) * 6);
  ASSERT_NE(listener, nullptr);
  ASSERT_GE(listener->ConnectFrom("^Veltro"), 1);
  std::this_thread::sleep_for(200ms);

  AudioOutputSink sink(*out);
  auto m = Metronome::New(&sink);
  m->Start(4, nullptr, 120);
  std::this_thread::sleep_for(3s);
  m->Stop();
  std::this_thread::sleep_for(300ms);
  listener->Close();

  const std::vector<float> heard = listener->Heard();
  const std::vector<std::size_t> at = onsets(heard, kRate);
  ASSERT_GE(at.size(), 6u) << "heard " << heard.size() << " frames";

  const double toleranceMs = 1000.0 * JackServer::kPeriodFrames / kRate + 30;
  for (std::size_t k = 1; k < at.size(); ++k) {
    const double gapMs = 1000.0 * static_cast<double>(at[k] - at[k - 1]) / kRate;
    EXPECT_NEAR(gapMs, 500, toleranceMs) << "between clicks " << k - 1 << " and " << k;
  }
  for (std::size_t k = 0; k < at.size(); ++k) {
    const double hz = frequencyAt(heard, at[k], kRate);
    EXPECT_NEAR(hz, k % 4 == 0 ? 1200 : 800, 100) << "click " << k;
  }
}

}  // namespace
}  // namespace veltro::metronome
