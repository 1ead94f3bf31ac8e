// The flood (8 ports x 2,000 messages/s for 10 s) into one capture through
// the native JACK input while both cores are kept busy by two spinning
// processes, with a JACK client of our own connected to every sender as
// witness. Reports what the witness received that the capture did not (goal:
// nothing), the driver's ring overflows and the server's xruns. Not run by
// ctest.
//
//   jack_flood_load [spinners]   (default 2; 0 for an unloaded run)
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "flood.hpp"
#include "midi/drivers/jack/driver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltro::bench;

// Which numbered messages of every port arrived: [port][seq].
struct Seen {
  // One heap array of atomic flags per port, because the JACK thread or the capture callback sets
  // flags while main later reads them.
  std::vector<std::unique_ptr<std::atomic<uint8_t>[]>> got;
  Seen() {
    for (int p = 0; p < kPorts; ++p) {
      // Each port gets kPerPort flags, and the next line zeroes each one so that Has reports false
      // for every message not yet marked.
      got.emplace_back(new std::atomic<uint8_t>[kPerPort]);
      for (int i = 0; i < kPerPort; ++i) got.back()[i].store(0);
    }
  }
  // A port or number outside the table, such as a negative DecodeSeq result, is dropped here
  // instead of indexing out of bounds.
  void Mark(int port, int seq) {
    if (port >= 0 && port < kPorts && seq >= 0 && seq < kPerPort) got[port][seq].store(1, std::memory_order_relaxed);
  }
  // Has does no bounds check, so callers must pass port < kPorts and seq < kPerPort, as main's
  // loops do.
  bool Has(int port, int seq) const { return got[port][seq].load(std::memory_order_relaxed) != 0; }
};

// A JACK client with one MIDI input per sender; its process callback marks
// what it reads.
class Witness {
 public:
  // Any failure returns nullptr, and the partly built Witness is destroyed, which closes its
  // client. senders is indexed from 0 to kPorts-1, so it needs at least kPorts names.
  static std::unique_ptr<Witness> Open(const std::vector<std::string>& senders) {
    std::unique_ptr<Witness> w(new Witness());
    jack_status_t status{};
    w->client_ = jack_client_open("flood-witness", JackNoStartServer, &status);
    if (w->client_ == nullptr) return nullptr;
    for (int p = 0; p < kPorts; ++p) {
      w->ports_.push_back(jack_port_register(w->client_, ("in-" + std::to_string(p)).c_str(), JACK_DEFAULT_MIDI_TYPE,
                                             JackPortIsInput, 0));
      if (w->ports_.back() == nullptr) return nullptr;
    }
    jack_set_process_callback(w->client_, &Witness::process, w.get());
    // The comma expression bumps the count and then returns 0 to the server.
    jack_set_xrun_callback(w->client_, [](void* self) { return ++static_cast<Witness*>(self)->xruns, 0; }, w.get());
    // The client is activated before jack_connect, because JACK connects ports only of active
    // clients.
    if (jack_activate(w->client_) != 0) return nullptr;
    for (int p = 0; p < kPorts; ++p) {
      if (jack_connect(w->client_, senders[p].c_str(), jack_port_name(w->ports_[p])) != 0) return nullptr;
    }
    return w;
  }
  ~Witness() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  Seen seen;
  std::atomic<bool> measuring{false};
  std::atomic<uint64_t> xruns{0};

 private:
  Witness() = default;
  // Runs on the JACK thread every cycle and reads each port's buffer. Events that are not 3 bytes
  // long are skipped, and nothing is marked until measuring is set, so priming traffic is not
  // counted.
  static int process(jack_nframes_t frames, void* self) {
    auto* w = static_cast<Witness*>(self);
    for (int p = 0; p < kPorts; ++p) {
      void* buf = jack_port_get_buffer(w->ports_[p], frames);
      const uint32_t n = jack_midi_get_event_count(buf);
      for (uint32_t i = 0; i < n; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size != 3) continue;
        if (!w->measuring.load(std::memory_order_relaxed)) continue;
        w->seen.Mark(p, DecodeSeq(midi::Message(std::span<const uint8_t>(ev.buffer, ev.size))));
      }
    }
    return 0;
  }
  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> ports_;
};

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, which gives the unloaded run.
  const int spinners = argc > 1 ? std::atoi(argv[1]) : 2;
  auto server = JackServer::Start();
  if (!server) return 1;
  auto driver = midi::drivers::jackdrv::Driver::Open("veltro");
  if (!driver) {
    std::fprintf(stderr, "%s\n", driver.error().Text().c_str());
    return 1;
  }
  const auto senders = OpenSenders("flood");
  if (!senders) return 1;
  auto witness = Witness::Open(senders->names);
  if (!witness) {
    std::fprintf(stderr, "cannot open the witness\n");
    return 1;
  }

  Seen captured;
  std::atomic<bool> measuring{false};
  // The callback indexes this by the capture's device number, so devices must be numbered 0 to
  // kPorts-1.
  std::vector<std::atomic<bool>> primed(kPorts);
  auto capture = veltro::capture::New(
      [&](int64_t device, const veltro::capture::Event& ev) {
        // Before measuring starts, an event only records that its device is reaching the capture.
        if (!measuring.load()) {
          primed[device] = true;
          return;
        }
        captured.Mark(static_cast<int>(device), DecodeSeq(ev.Message));
      },
      nullptr, veltro::capture::Options{500ms, driver->get()});
  if (auto st = capture->StartSnapshot(senders->names); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return 1;
  }
  // When priming fails, this only prints a warning and the run still goes on.
  if (!Prime(*senders, [&] { return std::all_of(primed.begin(), primed.end(), [](auto& b) { return b.load(); }); })) {
    std::fprintf(stderr, "not every port reached the capture\n");
  }
  // Both flags are set before the baselines are read, so the reported deltas cover only the
  // measured sending.
  measuring = true;
  witness->measuring = true;
  const uint64_t overflowsBefore = (*driver)->Overflows();
  const uint64_t missedBefore = (*driver)->MissedCycles();
  const uint64_t xrunsBefore = witness->xruns.load();

  Spinners spinning(spinners);
  const SendLog sends = SendPaced(*senders);
  // The two sleeps let queued messages drain, with the spinners stopped first, before the capture
  // is stopped and the tables are compared.
  std::this_thread::sleep_for(2s);
  spinning.Stop();
  std::this_thread::sleep_for(1s);
  capture->Stop();

  // A message counts as missed only if the witness got it. onlyCapture counts the reverse case,
  // where the capture got a message the witness did not.
  long byWitness = 0, byCapture = 0, missedByCapture = 0, onlyCapture = 0;
  for (int p = 0; p < kPorts; ++p) {
    for (int seq = 0; seq < kPerPort; ++seq) {
      const bool w = witness->seen.Has(p, seq), c = captured.Has(p, seq);
      byWitness += w;
      byCapture += c;
      missedByCapture += w && !c;
      onlyCapture += c && !w;
    }
  }
  std::printf("flood %d x %d msg/s x %d s, %d spinning processes; sending took %.2f s\n", kPorts, kRate, kSeconds,
              spinners, std::chrono::duration<double>(sends.end - sends.start).count());
  std::printf("sent %ld, witness received %ld, capture received %ld\n", sends.accepted, byWitness, byCapture);
  std::printf("received by the witness but not the capture: %ld (goal 0); by the capture only: %ld\n", missedByCapture,
              onlyCapture);
  std::printf("ring overflows %llu, cycles the server ran without the input %llu, xruns %llu\n",
              static_cast<unsigned long long>((*driver)->Overflows() - overflowsBefore),
              static_cast<unsigned long long>((*driver)->MissedCycles() - missedBefore),
              static_cast<unsigned long long>(witness->xruns.load() - xrunsBefore));
  // Exits with 2 when the capture lacks anything the witness got and 0 otherwise. Startup failures
  // exit with 1 earlier.
  return missedByCapture == 0 ? 0 : 2;
}
