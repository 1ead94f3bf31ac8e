// Dumps flooding a take under JACK: 4 sender ports each sending a 1 KiB
// system-exclusive message 100 times a second for 10 s into one capture that
// keeps them, through the native JACK input (the programs' choice) and
// through RtMidi's. A dump counts as received when it arrives whole with
// every byte its number gives it. Also prints the delay from each send to
// the capture's stamp, and what a JACK client of our own listening to the
// same senders saw, with the xruns it was told of: a cycle a busy machine
// could not keep loses events on any client.
// Goal: every dump received, none corrupt, doubled or out of order.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "flood.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi/drivers/rtmidi/driver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltro::bench;

constexpr int kDumpPorts = 4;
constexpr int kDumpRate = 100;  // dumps a second on each port
constexpr int kDumpSeconds = 10;
constexpr int kDumps = kDumpRate * kDumpSeconds;  // per port
constexpr std::size_t kDumpSize = 1024;

// F0, the port, the number in two data bytes, a pattern the number seeds, F7.
std::vector<uint8_t> dumpBytes(int port, int seq) {
  std::vector<uint8_t> d(kDumpSize);
  d[0] = 0xF0;
  d[1] = static_cast<uint8_t>(port);
  d[2] = static_cast<uint8_t>(seq >> 7 & 0x7F);
  d[3] = static_cast<uint8_t>(seq & 0x7F);
  for (std::size_t i = 4; i + 1 < kDumpSize; ++i) d[i] = static_cast<uint8_t>((i * 31 + seq) & 0x7F);
  d[kDumpSize - 1] = 0xF7;
  return d;
}

struct PortLog {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> stamp = std::vector<std::chrono::nanoseconds>(kDumps, -1ns);
  int received = 0, corrupt = 0, duplicates = 0, outOfOrder = 0, last = -1;
};

// A JACK client of our own listening to the same senders: what JACK itself
// delivered, so a loss can be told apart from one of the capture's. It also
// counts the xruns the server reports.
class Witness {
 public:
  explicit Witness(const std::vector<std::string>& sources) {
    jack_status_t status{};
    client_ = jack_client_open("dump-witness", JackNoStartServer, &status);
    if (client_ == nullptr) return;
    for (std::size_t p = 0; p < sources.size(); ++p) {
      ports_.push_back(
          jack_port_register(client_, ("in" + std::to_string(p)).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
    }
    jack_set_process_callback(client_, &Witness::process, this);
    jack_set_xrun_callback(
        client_,
        [](void* arg) {
          static_cast<Witness*>(arg)->xruns_.fetch_add(1);
          return 0;
        },
        this);
    jack_activate(client_);
    for (std::size_t p = 0; p < sources.size(); ++p)
      jack_connect(client_, sources[p].c_str(), jack_port_name(ports_[p]));
  }
  ~Witness() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool Ok() const { return client_ != nullptr; }
  int Xruns() const { return xruns_.load(); }
  // Counting starts afresh; call while no cycle reads the counts' storage.
  void Reset() {
    counting_.store(false);
    std::this_thread::sleep_for(50ms);  // a cycle under way finishes
    for (auto& port : seen_) port.fill(0);
    counting_.store(true);
  }
  void Halt() {
    counting_.store(false);
    std::this_thread::sleep_for(50ms);
  }
  // Dumps seen once, and the surplus of those seen more often.
  std::pair<long, long> Seen() const {
    long once = 0, surplus = 0;
    for (const auto& port : seen_) {
      for (uint16_t n : port) {
        once += n > 0;
        surplus += n > 1 ? n - 1 : 0;
      }
    }
    return {once, surplus};
  }

 private:
  static int process(jack_nframes_t nframes, void* arg) {
    auto* w = static_cast<Witness*>(arg);
    if (!w->counting_.load(std::memory_order_acquire)) return 0;
    for (std::size_t p = 0; p < w->ports_.size() && p < kDumpPorts; ++p) {
      void* buf = jack_port_get_buffer(w->ports_[p], nframes);
      const uint32_t count = jack_midi_get_event_count(buf);
      for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size != kDumpSize || ev.buffer[0] != 0xF0) continue;
        const int seq = ev.buffer[2] << 7 | ev.buffer[3];
        if (seq < kDumps) ++w->seen_[p][seq];
      }
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> ports_;
  std::atomic<bool> counting_{false};
  std::atomic<int> xruns_{0};
  std::array<std::array<uint16_t, kDumps>, kDumpPorts> seen_{};  // the process thread's while counting
};

int flood(const char* title, midi::drivers::Driver& driver, const Senders& senders, Witness& witness) {
  std::vector<PortLog> logs(kDumpPorts);
  std::atomic<bool> measuring{false};
  std::vector<std::atomic<bool>> primed(kDumpPorts);
  auto capture = veltro::capture::New(
      [&](int64_t device, const veltro::capture::Event& ev) {
        const midi::Message& m = ev.Message;
        if (!measuring.load()) {
          primed[device] = true;
          return;
        }
        if (m.empty() || m[0] != 0xF0) return;
        PortLog& log = logs[device];
        std::lock_guard lock(log.mu);
        const int seq = m.size() > 3 ? m[2] << 7 | m[3] : -1;
        if (seq < 0 || seq >= kDumps || m.size() != kDumpSize || m[1] != device ||
            !std::equal(m.begin(), m.end(), dumpBytes(static_cast<int>(device), seq).begin())) {
          ++log.corrupt;
          return;
        }
        if (log.stamp[seq] >= 0ns) ++log.duplicates;
        if (seq < log.last) ++log.outOfOrder;
        log.last = seq;
        log.stamp[seq] = ev.Timestamp;
        ++log.received;
      },
      nullptr, veltro::capture::Options{500ms, &driver});
  capture->SetSysEx(true);
  const Clock::time_point base = Clock::now();  // the capture's start follows within microseconds
  if (auto st = capture->StartSnapshot(senders.names); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return 1;
  }
  if (!Prime(senders, [&] { return std::all_of(primed.begin(), primed.end(), [](auto& b) { return b.load(); }); })) {
    std::fprintf(stderr, "not every port reached the capture\n");
  }
  measuring = true;
  witness.Reset();
  const int xrunsBefore = witness.Xruns();

  std::vector<std::vector<Clock::time_point>> sent(kDumpPorts, std::vector<Clock::time_point>(kDumps));
  std::atomic<long> refused{0};
  const auto start = Clock::now() + 50ms;
  std::vector<std::thread> threads;
  for (int p = 0; p < kDumpPorts; ++p) {
    threads.emplace_back([&, p] {
      const auto period = std::chrono::nanoseconds(1s) / kDumpRate;
      const auto offset = period * p / kDumpPorts;
      for (int seq = 0; seq < kDumps; ++seq) {
        const auto bytes = dumpBytes(p, seq);
        std::this_thread::sleep_until(start + offset + period * seq);
        sent[p][seq] = Clock::now();
        if (!senders.ports[p]->Send(bytes)) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto end = Clock::now();
  std::this_thread::sleep_for(1s);
  capture->Stop();
  witness.Halt();
  const int xruns = witness.Xruns() - xrunsBefore;
  const auto [witnessed, witnessedTwice] = witness.Seen();

  long received = 0, corrupt = 0, duplicates = 0, outOfOrder = 0;
  std::vector<double> delays;
  for (int p = 0; p < kDumpPorts; ++p) {
    PortLog& log = logs[p];
    received += log.received;
    corrupt += log.corrupt;
    duplicates += log.duplicates;
    outOfOrder += log.outOfOrder;
    for (int seq = 0; seq < kDumps; ++seq) {
      if (log.stamp[seq] >= 0ns) delays.push_back(Ms((base + log.stamp[seq]) - sent[p][seq]));
    }
  }
  const long accepted = long{kDumpPorts} * kDumps - refused.load();
  const Summary d = Summarize(std::move(delays));
  std::printf("%s: sending took %.2f s\n", title, std::chrono::duration<double>(end - start).count());
  std::printf(
      "  dumps sent %ld (refused by the senders %ld), received whole %ld, lost %ld, corrupt %ld, "
      "duplicates %ld, out of order %ld\n",
      accepted, refused.load(), received, accepted - received, corrupt, duplicates, outOfOrder);
  std::printf("  our own JACK client saw %ld of them (%ld more than once); JACK xruns meanwhile %d\n", witnessed,
              witnessedTwice, xruns);
  std::printf("  send-to-stamp delay: median %.3f ms, p99 %.3f ms, max %.3f ms\n", d.median, d.p99, d.max);
  return accepted == received && corrupt == 0 && duplicates == 0 && outOfOrder == 0 ? 0 : 2;
}

}  // namespace

// The JACK period in frames may be given; 256 by default.
int main(int argc, char** argv) {
  const int period = argc > 1 ? std::atoi(argv[1]) : JackServer::kPeriodFrames;
  auto server = JackServer::Start(JackServer::kSampleRate, period);
  if (!server) return 1;
  Senders senders;
  for (int i = 0; i < kDumpPorts; ++i) {
    senders.ports.push_back(MidiSender::Open("dumps" + std::to_string(i), "out"));
    if (!senders.ports.back()) return 1;
    senders.names.push_back(senders.ports.back()->FullName());
  }
  Witness witness(senders.names);
  if (!witness.Ok()) return 1;
  std::printf("%d ports x %d dumps/s of %zu bytes x %d s; JACK period %d frames, %.2f ms\n", kDumpPorts, kDumpRate,
              kDumpSize, kDumpSeconds, period, 1000.0 * period / JackServer::kSampleRate);
  int rc = 0;
  {
    auto native = midi::drivers::jackdrv::Driver::Open("veltro-bench");
    if (!native) {
      std::fprintf(stderr, "native JACK input: %s\n", native.error().Text().c_str());
      return 1;
    }
    rc |= flood("native JACK input", **native, senders, witness);
    if ((*native)->Overflows() != 0) {
      std::printf("  the native input's ring overflowed %llu times\n",
                  static_cast<unsigned long long>((*native)->Overflows()));
    }
  }
  midi::drivers::rtmididrv::Driver rtmidi(midi::drivers::rtmididrv::Api::Jack);
  rc |= flood("RtMidi JACK input", rtmidi, senders, witness);
  std::printf("goal: every dump received whole, none corrupt, doubled or out of order: %s\n",
              rc == 0 ? "met" : "NOT met");
  return rc;
}
