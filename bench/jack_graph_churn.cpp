// A steady stream of numbered notes (one every 64 frames, written by a JACK
// client's process callback at exact frames) into a running capture through
// the native JACK input, while the graph changes around it, one kind of
// change per phase: an unrelated client comes and goes, an unrelated port
// registers and leaves, unrelated ports are connected and disconnected,
// another client taps the stream's port, our own driver opens a listen on
// another port, and a new sender appears and is taken into the take. A JACK
// client of our own witnesses the stream. For each kind it reports what the
// witness heard that the capture did not, the times the server skipped our
// input (the driver's MissedCycles: one per run of skipped cycles) and the
// xruns; each lost cycle is shown beside the last change before it, the
// nearest skip and the nearest xrun. Not run by ctest.
//
// What it shows on the non-realtime dummy server: every note lost was in a
// cycle the server ran without calling our process callback (runs of one to
// about 20 cycles, once about 90), while the witness, as simple a client as
// ours, was called; each run ended in a skip the driver counted and came with
// an xrun the witness was told of. With the machine otherwise quiet no
// change lost a note; with it busy every kind did now and then, the quiet
// phase too, in no steady order of kinds.
//
//   jack_graph_churn [rounds] [spinners]   (default 20 rounds, 0 spinners)
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "flood.hpp"
#include "midi/drivers/jack/driver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltro::bench;

constexpr int kMaxSeq = 1 << 18;  // what EncodeSeq can number
constexpr jack_nframes_t kEvery = 64;
constexpr jack_nframes_t kUnset = 0xFFFFFFFF;

// Per note number, the frame at which it was written or heard.
struct Frames {
  std::unique_ptr<std::atomic<jack_nframes_t>[]> at{new std::atomic<jack_nframes_t>[kMaxSeq]};
  Frames() {
    for (int i = 0; i < kMaxSeq; ++i) at[i].store(kUnset, std::memory_order_relaxed);
  }
  void Mark(int seq, jack_nframes_t frame) {
    if (seq >= 0 && seq < kMaxSeq) at[seq].store(frame, std::memory_order_relaxed);
  }
  bool Has(int seq) const { return at[seq].load(std::memory_order_relaxed) != kUnset; }
};

// A client of our own: a stream writer (one output) or a witness (one input).
class Client {
 public:
  static std::unique_ptr<Client> Open(const std::string& name, bool writer) {
    std::unique_ptr<Client> c(new Client());
    c->writer_ = writer;
    jack_status_t status{};
    c->client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (c->client_ == nullptr) return nullptr;
    c->port_ = jack_port_register(c->client_, writer ? "out" : "in", JACK_DEFAULT_MIDI_TYPE,
                                  writer ? JackPortIsOutput : JackPortIsInput, 0);
    if (c->port_ == nullptr) return nullptr;
    jack_set_process_callback(c->client_, &Client::process, c.get());
    jack_set_xrun_callback(
        c->client_,
        [](void* self) {
          auto* c = static_cast<Client*>(self);
          std::lock_guard lock(c->xrunMu);
          c->xrunFrames.push_back(jack_frame_time(c->client_));
          ++c->xruns;
          return 0;
        },
        c.get());
    if (jack_activate(c->client_) != 0) return nullptr;
    return c;
  }
  ~Client() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  std::string PortName() const { return jack_port_name(port_); }
  jack_client_t* Raw() const { return client_; }
  jack_nframes_t Now() const { return jack_frame_time(client_); }

  Frames frames;
  std::atomic<bool> running{false};
  std::atomic<int> written{0};
  std::atomic<uint64_t> xruns{0};
  std::mutex xrunMu;
  std::vector<jack_nframes_t> xrunFrames;  // when each xrun was told, guarded by xrunMu

 private:
  Client() = default;
  static int process(jack_nframes_t n, void* self) {
    auto* c = static_cast<Client*>(self);
    void* buf = jack_port_get_buffer(c->port_, n);
    const jack_nframes_t first = jack_last_frame_time(c->client_);
    if (c->writer_) {
      jack_midi_clear_buffer(buf);
      if (!c->running.load(std::memory_order_relaxed)) return 0;
      for (jack_nframes_t off = (kEvery - first % kEvery) % kEvery; off < n; off += kEvery) {
        const int seq = c->written.load(std::memory_order_relaxed);
        if (seq >= kMaxSeq) break;
        const std::vector<uint8_t> m = EncodeSeq(seq);  // a real-time sin a benchmark can afford
        if (jack_midi_event_write(buf, off, m.data(), m.size()) != 0) break;
        c->frames.Mark(seq, first + off);
        c->written.store(seq + 1, std::memory_order_relaxed);
      }
      return 0;
    }
    const uint32_t count = jack_midi_get_event_count(buf);
    for (uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, buf, i) != 0) continue;
      c->frames.Mark(DecodeSeq(midi::Message(std::span<const uint8_t>(ev.buffer, ev.size))), first + ev.time);
    }
    return 0;
  }
  bool writer_ = false;
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
};

struct Change {
  jack_nframes_t frame;
  std::string what;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int spinners = argc > 2 ? std::atoi(argv[2]) : 0;
  auto server = JackServer::Start();
  if (!server) return 1;
  auto driver = midi::drivers::jackdrv::Driver::Open("veltro");
  if (!driver) {
    std::fprintf(stderr, "%s\n", driver.error().Text().c_str());
    return 1;
  }
  auto stream = Client::Open("stream", true);
  auto witness = Client::Open("witness", false);
  auto helperA = Client::Open("helper-a", true);
  auto helperB = Client::Open("helper-b", false);
  auto other = MidiSender::Open("other", "out");
  if (!stream || !witness || !helperA || !helperB || !other) {
    std::fprintf(stderr, "cannot open the clients\n");
    return 1;
  }
  if (jack_connect(witness->Raw(), stream->PortName().c_str(), witness->PortName().c_str()) != 0) return 1;

  Frames captured;
  std::atomic<int> newDevices{0};
  auto capture = veltro::capture::New(
      [&](int64_t device, const veltro::capture::Event& ev) {
        if (device == 0) captured.Mark(DecodeSeq(ev.Message), 0);
      },
      nullptr, veltro::capture::Options{50ms, driver->get()});
  capture->SetPortHandlers(nullptr, [&](int64_t, const std::string&) { ++newDevices; });
  if (auto st = capture->StartSnapshot({stream->PortName()}); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(300ms);  // the connection carries cycles before the stream starts
  Spinners spinning(spinners);
  stream->running = true;
  // When the driver's count of cycles it was not called for rises, by the
  // server's frame: a lost note in such a cycle was never handed to us.
  std::vector<jack_nframes_t> missedAt;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    uint64_t seen = (*driver)->MissedCycles();
    while (watching.load()) {
      const uint64_t now = (*driver)->MissedCycles();
      if (now != seen) missedAt.push_back(stream->Now());
      seen = now;
      std::this_thread::sleep_for(1ms);
    }
  });

  std::mutex changesMu;
  std::vector<Change> changes;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(changesMu);
    changes.push_back({stream->Now(), what});
  };
  int serial = 0;
  auto otherCapture = veltro::capture::New(nullptr, nullptr, veltro::capture::Options{500ms, driver->get()});
  std::vector<std::unique_ptr<MidiSender>> appeared;

  struct Kind {
    std::string name;
    std::function<void()> up, down;
  };
  jack_port_t* extra = nullptr;
  std::unique_ptr<Client> visitor;
  const std::vector<Kind> kinds = {
      {"quiet", [] {}, [] {}},
      {"client joins and leaves", [&] { visitor = Client::Open("visitor-" + std::to_string(serial++), false); },
       [&] { visitor.reset(); }},
      {"port registers and leaves",
       [&] { extra = jack_port_register(helperB->Raw(), "extra", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0); },
       [&] { jack_port_unregister(helperB->Raw(), extra); }},
      {"unrelated connection",
       [&] { jack_connect(helperA->Raw(), helperA->PortName().c_str(), helperB->PortName().c_str()); },
       [&] { jack_disconnect(helperA->Raw(), helperA->PortName().c_str(), helperB->PortName().c_str()); }},
      {"another client taps the stream",
       [&] { jack_connect(helperB->Raw(), stream->PortName().c_str(), helperB->PortName().c_str()); },
       [&] { jack_disconnect(helperB->Raw(), stream->PortName().c_str(), helperB->PortName().c_str()); }},
      {"our driver opens a listen", [&] { (void)otherCapture->StartSnapshot({other->FullName()}); },
       [&] { otherCapture->Stop(); }},
      {"a sender appears in the take",
       [&] { appeared.push_back(MidiSender::Open("appears-" + std::to_string(serial++), "out")); },
       [&] { appeared.back().reset(); }},
  };

  struct Phase {
    jack_nframes_t from, to;
    uint64_t missed, xruns;
  };
  std::vector<Phase> phases;
  for (const Kind& k : kinds) {
    const uint64_t missedBefore = (*driver)->MissedCycles();
    const uint64_t xrunsBefore = witness->xruns.load();
    const jack_nframes_t from = stream->Now();
    for (int r = 0; r < rounds; ++r) {
      note(k.name + " (up)");
      k.up();
      std::this_thread::sleep_for(150ms);
      note(k.name + " (down)");
      k.down();
      std::this_thread::sleep_for(150ms);
    }
    phases.push_back(
        {from, stream->Now(), (*driver)->MissedCycles() - missedBefore, witness->xruns.load() - xrunsBefore});
  }
  stream->running = false;
  std::this_thread::sleep_for(500ms);
  watching = false;
  watcher.join();
  capture->Stop();
  spinning.Stop();

  const int written = stream->written.load();
  std::printf("%d rounds of each change, %d spinning processes; %d notes written, one every %u frames (%u a cycle)\n",
              rounds, spinners, written, kEvery, JackServer::kPeriodFrames / kEvery);
  std::printf("%-32s %8s %8s %8s %8s %8s\n", "change", "written", "heard", "lost", "skips", "xruns");
  long lostTotal = 0;
  for (std::size_t p = 0; p < kinds.size(); ++p) {
    long inPhase = 0, heard = 0, lost = 0;
    for (int seq = 0; seq < written; ++seq) {
      const jack_nframes_t f = stream->frames.at[seq].load();
      if (static_cast<int32_t>(f - phases[p].from) < 0 || static_cast<int32_t>(f - phases[p].to) >= 0) continue;
      ++inPhase;
      if (!witness->frames.Has(seq)) continue;
      ++heard;
      lost += !captured.Has(seq);
    }
    lostTotal += lost;
    std::printf("%-32s %8ld %8ld %8ld %8llu %8llu\n", kinds[p].name.c_str(), inPhase, heard, lost,
                static_cast<unsigned long long>(phases[p].missed), static_cast<unsigned long long>(phases[p].xruns));
  }
  // Each lost cycle beside the last change before it, the skip the driver
  // counted once our callback ran again (the first after it) and the nearest
  // xrun the witness was told of, in cycles (a notice comes a little after
  // its cycle).
  const double period = JackServer::kPeriodFrames;
  const long within = 100 * JackServer::kPeriodFrames;  // longer than any stall seen
  auto distance = [](jack_nframes_t from, jack_nframes_t to) {
    return static_cast<long>(static_cast<int32_t>(to - from));
  };
  std::vector<jack_nframes_t> xrunFrames;
  {
    std::lock_guard lock(witness->xrunMu);
    xrunFrames = witness->xrunFrames;
  }
  long lostCycles = 0, withoutSkip = 0, withoutXrun = 0;
  jack_nframes_t lastCycle = kUnset;
  for (int seq = 0; seq < written; ++seq) {
    if (!witness->frames.Has(seq) || captured.Has(seq)) continue;
    const jack_nframes_t f = stream->frames.at[seq].load();
    if (lastCycle != kUnset && f - lastCycle < JackServer::kPeriodFrames) continue;  // the same cycle's
    lastCycle = f;
    ++lostCycles;
    const Change* last = nullptr;
    for (const Change& c : changes) {
      if (distance(c.frame, f) >= 0) last = &c;
    }
    long skip = -1, xrun = -1;
    for (const jack_nframes_t m : missedAt) {
      if (distance(f, m) >= 0 && (skip < 0 || distance(f, m) < skip)) skip = distance(f, m);
    }
    for (const jack_nframes_t x : xrunFrames) {
      if (xrun < 0 || std::labs(distance(f, x)) < xrun) xrun = std::labs(distance(f, x));
    }
    withoutSkip += skip < 0 || skip > within;
    withoutXrun += xrun < 0 || xrun > within;
    if (lostCycles <= 20) {
      std::printf("lost from note %d: %.1f cycles after \"%s\"; skip counted %.1f cycles later, xrun %.1f away\n", seq,
                  last ? distance(last->frame, f) / period : -1.0, last ? last->what.c_str() : "-",
                  skip < 0 ? -1.0 : skip / period, xrun < 0 ? -1.0 : xrun / period);
    }
  }
  std::printf("%ld cycles lost; %ld without a skip counted within 100 cycles after, %ld without an xrun within 100\n",
              lostCycles, withoutSkip, withoutXrun);
  std::printf("heard by the witness but not the capture: %ld (goal 0); ring overflows %llu\n", lostTotal,
              static_cast<unsigned long long>((*driver)->Overflows()));
  return lostTotal == 0 ? 0 : 2;
}
