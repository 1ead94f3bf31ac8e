// The overload run: 16 ports at 500 numbered notes a second each for 10 s,
// and 80 system-exclusive dumps of 60 KB on 4 more ports, into one capture
// through the native JACK input while spinning processes keep both cores
// busy, with a JACK client of our own reading the same ports as witness.
// Reports the notes the capture stored more than once and the dumps it stored
// whole with wrong contents (goal: 0 of each), beside what the witness read,
// the dumps the input dropped because a piece of them was lost (counted), and
// the input's missed cycles, rereads and overflows and the server's xruns.
// Exits 2 when a duplicate or a corrupt dump was stored. Not run by ctest.
//
//   jack_overload [spinners]   (default 2; 0 for an unloaded run)
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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
using veltro::testing::FrameSender;

constexpr int kNotePorts = 16;
constexpr int kNoteRate = 500;  // a second on each port
constexpr int kNoteSeconds = 10;
constexpr int kNotes = kNoteRate * kNoteSeconds;  // per port
constexpr int kDumpPorts = 4;
constexpr int kDumpsPerPort = 20;
constexpr std::size_t kDumpSize = 60 * 1024;
constexpr int kAllPorts = kNotePorts + kDumpPorts;

// F0, the dump port, the number, a pattern the number seeds, F7.
std::vector<uint8_t> dumpBytes(int port, int seq) {
  std::vector<uint8_t> d(kDumpSize);
  d[0] = 0xF0;
  d[1] = static_cast<uint8_t>(port);
  d[2] = static_cast<uint8_t>(seq);
  for (std::size_t i = 3; i + 1 < kDumpSize; ++i) d[i] = static_cast<uint8_t>((i * 7 + i / 251 + seq) & 0x7F);
  d[kDumpSize - 1] = 0xF7;
  return d;
}

// The dump's number when bytes are exactly the dump that port sent as it,
// else -1: complete with a hole, a repeat or a foreign piece.
int intactDump(int port, const uint8_t* bytes, std::size_t size) {
  if (size != kDumpSize || bytes[0] != 0xF0 || bytes[1] != port || bytes[2] >= kDumpsPerPort) return -1;
  const int seq = bytes[2];
  for (std::size_t i = 3; i + 1 < kDumpSize; ++i) {
    if (bytes[i] != static_cast<uint8_t>((i * 7 + i / 251 + seq) & 0x7F)) return -1;
  }
  return bytes[kDumpSize - 1] == 0xF7 ? seq : -1;
}

// How often each numbered note and each dump was stored, and the dumps
// stored whole but wrong.
struct Tally {
  std::vector<std::unique_ptr<std::atomic<uint16_t>[]>> notes;
  std::array<std::array<std::atomic<uint16_t>, kDumpsPerPort>, kDumpPorts> dumps{};
  std::atomic<int> corrupt{0};
  Tally() {
    for (int p = 0; p < kNotePorts; ++p) {
      notes.emplace_back(new std::atomic<uint16_t>[kNotes]);
      for (int i = 0; i < kNotes; ++i) notes.back()[i].store(0);
    }
  }
  void Note(int port, int seq) {
    if (port >= 0 && port < kNotePorts && seq >= 0 && seq < kNotes) notes[port][seq].fetch_add(1);
  }
  void Dump(int dumpPort, const uint8_t* bytes, std::size_t size) {
    const int seq = intactDump(dumpPort, bytes, size);
    if (seq < 0) {
      corrupt.fetch_add(1);
    } else {
      dumps[dumpPort][seq].fetch_add(1);
    }
  }
};

// A JACK client with one input per sender; its process callback tallies
// what it reads, dumps reassembled from their pieces.
class Witness {
 public:
  static std::unique_ptr<Witness> Open(const std::vector<std::string>& senders) {
    std::unique_ptr<Witness> w(new Witness());
    jack_status_t status{};
    w->client_ = jack_client_open("overload-witness", JackNoStartServer, &status);
    if (w->client_ == nullptr) return nullptr;
    for (std::size_t p = 0; p < senders.size(); ++p) {
      w->ports_.push_back(jack_port_register(w->client_, ("in-" + std::to_string(p)).c_str(), JACK_DEFAULT_MIDI_TYPE,
                                             JackPortIsInput, 0));
      if (w->ports_.back() == nullptr) return nullptr;
    }
    for (auto& d : w->dumping_) d.bytes.resize(kDumpSize);
    jack_set_process_callback(w->client_, &Witness::process, w.get());
    jack_set_xrun_callback(w->client_, [](void* self) { return ++static_cast<Witness*>(self)->xruns, 0; }, w.get());
    if (jack_activate(w->client_) != 0) return nullptr;
    for (std::size_t p = 0; p < senders.size(); ++p) {
      if (jack_connect(w->client_, senders[p].c_str(), jack_port_name(w->ports_[p])) != 0) return nullptr;
    }
    return w;
  }
  ~Witness() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  Tally tally;
  std::atomic<bool> measuring{false};
  std::atomic<uint64_t> xruns{0};

 private:
  Witness() = default;
  struct Dumping {
    std::vector<uint8_t> bytes;
    std::size_t fill = 0;
    bool on = false;
  };
  static int process(jack_nframes_t frames, void* self) {
    auto* w = static_cast<Witness*>(self);
    const bool measuring = w->measuring.load(std::memory_order_relaxed);
    for (std::size_t p = 0; p < w->ports_.size(); ++p) {
      void* buf = jack_port_get_buffer(w->ports_[p], frames);
      const uint32_t n = jack_midi_get_event_count(buf);
      for (uint32_t i = 0; i < n; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size == 0 || !measuring) continue;
        if (p < kNotePorts) {
          w->tally.Note(static_cast<int>(p), DecodeSeq(midi::Message(std::span<const uint8_t>(ev.buffer, ev.size))));
          continue;
        }
        Dumping& d = w->dumping_[p - kNotePorts];
        if (ev.buffer[0] == 0xF0) {
          d.fill = 0;
          d.on = true;
        }
        if (!d.on) continue;
        const std::size_t take = std::min(ev.size, d.bytes.size() - d.fill);
        std::copy_n(ev.buffer, take, d.bytes.begin() + static_cast<std::ptrdiff_t>(d.fill));
        d.fill += take;
        if (ev.buffer[ev.size - 1] == 0xF7) {
          w->tally.Dump(static_cast<int>(p - kNotePorts), d.bytes.data(), take == ev.size ? d.fill : 0);
          d.on = false;
        }
      }
    }
    return 0;
  }
  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> ports_;
  std::array<Dumping, kDumpPorts> dumping_;
};

// Sends every port's numbered notes at kNoteRate, all ports from one
// thread; a late wake-up catches up at once. Returns the sends taken.
long sendNotes(const std::vector<std::unique_ptr<veltro::testing::MidiSender>>& ports) {
  long accepted = 0;
  auto next = Clock::now();
  for (int seq = 0; seq < kNotes; ++seq) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(1'000'000 / kNoteRate);
    for (const auto& p : ports) accepted += p->Send(EncodeSeq(seq)) ? 1 : 0;
  }
  return accepted;
}

// Sends a port's dumps piece by piece, a piece a cycle. Returns the dumps
// whose every piece went out.
int sendDumps(FrameSender& port, int dumpPort) {
  const std::size_t piece = std::max<std::size_t>(port.MaxEventSize() / 2, 1);
  int sent = 0;
  for (int seq = 0; seq < kDumpsPerPort; ++seq) {
    const std::vector<uint8_t> dump = dumpBytes(dumpPort, seq);
    bool whole = true;
    for (std::size_t at = 0; at < dump.size(); at += piece) {
      const auto end = dump.begin() + static_cast<std::ptrdiff_t>(std::min(dump.size(), at + piece));
      whole = !port.SendInOneCycle({{0, std::vector<uint8_t>(dump.begin() + static_cast<std::ptrdiff_t>(at), end)}})
                   .empty() &&
              whole;
    }
    sent += whole ? 1 : 0;
  }
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  const int spinners = argc > 1 ? std::atoi(argv[1]) : 2;
  auto server = JackServer::Start();
  if (!server) return 1;
  auto driver = midi::drivers::jackdrv::Driver::Open("veltro");
  if (!driver) {
    std::fprintf(stderr, "%s\n", driver.error().Text().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<veltro::testing::MidiSender>> notePorts;
  std::vector<std::unique_ptr<FrameSender>> dumpPorts;
  std::vector<std::string> names;
  for (int p = 0; p < kNotePorts; ++p) {
    notePorts.push_back(veltro::testing::MidiSender::Open("notes-" + std::to_string(p), "out"));
    if (!notePorts.back()) return 1;
    names.push_back(notePorts.back()->FullName());
  }
  for (int p = 0; p < kDumpPorts; ++p) {
    dumpPorts.push_back(FrameSender::Open("dumps-" + std::to_string(p)));
    if (!dumpPorts.back()) return 1;
    names.push_back(dumpPorts.back()->FullName());
  }
  auto witness = Witness::Open(names);
  if (!witness) {
    std::fprintf(stderr, "cannot open the witness\n");
    return 1;
  }

  Tally stored;
  // Each note's frame as first stored, and how far from it a second came.
  std::vector<std::atomic<uint64_t>> firstFrame(kNotePorts * kNotes);
  std::mutex apartMu;
  std::vector<int64_t> apart;
  std::atomic<bool> measuring{false};
  std::vector<std::atomic<bool>> primed(kAllPorts);
  auto capture = veltro::capture::New(
      [&](int64_t device, const veltro::capture::Event& ev) {
        if (!measuring.load()) {
          primed[device] = true;
          return;
        }
        if (device < kNotePorts) {
          const int seq = DecodeSeq(ev.Message);
          if (seq >= 0 && seq < kNotes && ev.Frame) {
            auto& f = firstFrame[device * kNotes + seq];
            uint64_t none = 0;
            if (!f.compare_exchange_strong(none, ev.Frame->Frame + 1)) {
              std::lock_guard lock(apartMu);
              apart.push_back(static_cast<int64_t>(ev.Frame->Frame + 1) - static_cast<int64_t>(none));
            }
          }
          stored.Note(static_cast<int>(device), seq);
        } else if (!ev.Message.empty() && ev.Message[0] == 0xF0) {
          stored.Dump(static_cast<int>(device - kNotePorts), ev.Message.data(), ev.Message.size());
        }
      },
      nullptr, veltro::capture::Options{500ms, driver->get()});
  capture->SetSysEx(true);
  if (auto st = capture->StartSnapshot(names); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto allPrimed = [&] { return std::all_of(primed.begin(), primed.end(), [](auto& b) { return b.load(); }); };
  for (int tries = 0; tries < 400 && !allPrimed(); ++tries) {
    for (const auto& s : notePorts) s->Send({0xB0, 0x77, 0x00});
    for (const auto& s : dumpPorts) (void)s->SendInOneCycle({{0, {0xB0, 0x77, 0x00}}});
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);
  if (!allPrimed()) std::fprintf(stderr, "not every port reached the capture\n");
  measuring = true;
  witness->measuring = true;
  const auto& jack = **driver;
  const uint64_t overflowsBefore = jack.Overflows(), missedBefore = jack.MissedCycles(), rereadsBefore = jack.Rereads(),
                 cutBefore = jack.CutDumps(), xrunsBefore = witness->xruns.load();

  Spinners spinning(spinners);
  const auto start = Clock::now();
  std::vector<int> dumpsSent(kDumpPorts);
  std::vector<std::thread> dumpers;
  for (int p = 0; p < kDumpPorts; ++p) dumpers.emplace_back([&, p] { dumpsSent[p] = sendDumps(*dumpPorts[p], p); });
  const long notesSent = sendNotes(notePorts);
  for (auto& t : dumpers) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(2s);
  spinning.Stop();
  std::this_thread::sleep_for(1s);
  capture->Stop();

  long heard = 0, heardTwice = 0, kept = 0, keptTwice = 0, lost = 0;
  for (int p = 0; p < kNotePorts; ++p) {
    for (int seq = 0; seq < kNotes; ++seq) {
      const int w = witness->tally.notes[p][seq].load(), c = stored.notes[p][seq].load();
      heard += w > 0;
      heardTwice += std::max(w - 1, 0);
      kept += c > 0;
      keptTwice += std::max(c - 1, 0);
      lost += w > 0 && c == 0;
    }
  }
  int dumpsHeard = 0, dumpsKept = 0, dumpsKeptTwice = 0, dumpsLost = 0;
  for (int p = 0; p < kDumpPorts; ++p) {
    for (int seq = 0; seq < kDumpsPerPort; ++seq) {
      const int w = witness->tally.dumps[p][seq].load(), c = stored.dumps[p][seq].load();
      dumpsHeard += w > 0;
      dumpsKept += c > 0;
      dumpsKeptTwice += std::max(c - 1, 0);
      dumpsLost += w > 0 && c == 0;
    }
  }
  int sentDumps = 0;
  for (int n : dumpsSent) sentDumps += n;
  const long duplicates = keptTwice + dumpsKeptTwice;
  const int corrupt = stored.corrupt.load();

  std::printf(
      "overload: %d ports x %d notes/s x %d s and %d dumps of %zu bytes on %d ports, %d spinning processes; "
      "sending took %.1f s\n",
      kNotePorts, kNoteRate, kNoteSeconds, kDumpPorts * kDumpsPerPort, kDumpSize, kDumpPorts, spinners, took);
  std::printf("notes: sent %ld, witness read %ld (%ld more than once), capture stored %ld\n", notesSent, heard,
              heardTwice, kept);
  std::printf("notes stored more than once: %ld (goal 0); read by the witness but not stored: %ld\n", keptTwice, lost);
  std::printf("dumps: sent %d, witness read %d intact (%d wrong), capture stored %d intact\n", sentDumps, dumpsHeard,
              witness->tally.corrupt.load(), dumpsKept);
  std::printf(
      "dumps stored with wrong contents: %d (goal 0); stored twice: %d (goal 0); dropped as cut: %llu; "
      "read intact by the witness but not stored: %d\n",
      corrupt, dumpsKeptTwice, static_cast<unsigned long long>(jack.CutDumps() - cutBefore), dumpsLost);
  std::printf("input: missed cycles %llu, rereads %llu, ring overflows %llu; server xruns %llu\n",
              static_cast<unsigned long long>(jack.MissedCycles() - missedBefore),
              static_cast<unsigned long long>(jack.Rereads() - rereadsBefore),
              static_cast<unsigned long long>(jack.Overflows() - overflowsBefore),
              static_cast<unsigned long long>(witness->xruns.load() - xrunsBefore));
  if (!apart.empty()) {
    std::printf("frames between a note and its second storing:");
    for (int64_t a : apart) std::printf(" %lld", static_cast<long long>(a));
    std::printf("\n");
  }
  return duplicates == 0 && corrupt == 0 ? 0 : 2;
}
