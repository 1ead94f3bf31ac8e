#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "jack_server.hpp"
#include "metronome/audio_output.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "perfect_player.hpp"

namespace veltro::testing {

// A client of the test's own that sets the server's period and counts xruns.
class Tuner {
 public:
  Tuner() {
    jack_status_t status{};
    client_ = jack_client_open("tuner", JackNoStartServer, &status);
    if (client_ == nullptr) return;
    jack_set_xrun_callback(client_, &Tuner::onXrun, this);
    jack_activate(client_);
  }
  ~Tuner() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  Tuner(const Tuner&) = delete;
  Tuner& operator=(const Tuner&) = delete;

  bool Ok() const { return client_ != nullptr; }
  // Until the output plays at the new period.
  bool SetPeriod(jack_nframes_t frames, const metronome::AudioOutput& out) {
    using namespace std::chrono_literals;
    if (jack_set_buffer_size(client_, frames) != 0) return false;
    for (int i = 0; i < 200 && out.BufferFrames() != frames; ++i) std::this_thread::sleep_for(10ms);
    return out.BufferFrames() == frames;
  }
  int Xruns() const { return xruns_.load(); }
  void RecomputeLatencies() { jack_recompute_total_latencies(client_); }

 private:
  static int onXrun(void* self) {
    ++static_cast<Tuner*>(self)->xruns_;
    return 0;
  }
  jack_client_t* client_ = nullptr;
  std::atomic<int> xruns_{0};
};

// Until the player hears the click as late as the output says it plays it
// (JACK recomputes latencies a moment after a change of period), at most 5 s;
// false when it never does.
inline bool HearsAsPlayed(PerfectPlayer& player, const metronome::AudioOutput& out, Tuner& tuner,
                          jack_nframes_t period) {
  using namespace std::chrono_literals;
  std::this_thread::sleep_for(300ms);  // the new latencies reach every port
  const auto rate = static_cast<std::int64_t>(player.SampleRate());
  const auto heard = [&] {
    return std::chrono::nanoseconds(std::int64_t{player.ReadPlaybackLatency()} * 1'000'000'000 / rate);
  };
  for (int i = 0; i < 500 && (heard() != out.OutputLatency() || player.PlaybackLatency() < period); ++i) {
    if (i % 50 == 49) tuner.RecomputeLatencies();
    std::this_thread::sleep_for(10ms);
  }
  return heard() == out.OutputLatency() && player.PlaybackLatency() >= period;
}

// What a take's timing is tried on: a private server at rate (period 256),
// the click output on it and the native MIDI input.
struct TakeRig {
  std::unique_ptr<JackServer> server;
  std::shared_ptr<metronome::AudioOutput> out;
  std::unique_ptr<midi::drivers::jackdrv::Driver> driver;
  std::string failure;  // why the rig is not up; "" when it is

  explicit TakeRig(int rate) {
    server = JackServer::Start(rate, 256);
    if (!server) {
      failure = "no JACK server";
      return;
    }
    auto o = metronome::NewAudioOutput(metronome::DefaultContextOptions());
    if (!o) {
      failure = o.error().Text();
      return;
    }
    out = *o;
    if (out->Backend() != "jack") {
      failure = "the click does not play on JACK";
      return;
    }
    auto d = midi::drivers::jackdrv::Driver::Open("veltro-test");
    if (!d) {
      failure = d.error().Text();
      return;
    }
    driver = std::move(*d);
  }
};

}  // namespace veltro::testing
