// Flood test under JACK: 8 sender ports at 2,000 messages per second each
// for 10 s into one capture. Prints messages sent and captured, and the delay
// from each send to the capture's stamp (median, 99th percentile, maximum).
// Goal: nothing lost; 99th percentile within one JACK period plus 1 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "flood.hpp"
#include "midi/drivers/rtmidi/driver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltro::bench;

// Filled by the capture callback under mu. Each stamp is indexed by sequence number, and -1ns
// marks one not yet captured, so a second stamp for the same number counts as a duplicate. last is
// the previous sequence number, so a smaller one counts as out of order.
struct PortLog {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> stamp = std::vector<std::chrono::nanoseconds>(kPerPort, -1ns);
  int captured = 0;
  int duplicates = 0;
  int outOfOrder = 0;
  int last = -1;
};

}  // namespace

int main() {
  auto server = JackServer::Start();
  if (!server) return 1;
  midi::drivers::rtmididrv::Driver jack(midi::drivers::rtmididrv::Api::Jack);
  const auto senders = OpenSenders("flood");
  if (!senders) return 1;

  std::vector<PortLog> logs(kPorts);
  std::atomic<bool> measuring{false};
  // Set from the capture callback while priming, one flag per device index, so Prime can tell when
  // every port has reached the capture.
  std::vector<std::atomic<bool>> primed(kPorts);
  auto capture = veltro::capture::New(
      [&](int64_t device, const veltro::capture::Event& ev) {
        const std::chrono::nanoseconds at = ev.Timestamp;
        const midi::Message& m = ev.Message;
        // Until measuring is set, any event, such as the priming Control Changes, only marks its
        // device as reached and is not logged.
        if (!measuring.load()) {
          primed[device] = true;
          return;
        }
        PortLog& log = logs[device];
        std::lock_guard lock(log.mu);
        const int seq = DecodeSeq(m);
        // Drops anything DecodeSeq rejects (-1) and numbers beyond the per-port count, which would
        // index past stamp.
        if (seq < 0 || seq >= kPerPort) return;
        if (log.stamp[seq] >= 0ns) ++log.duplicates;
        if (seq < log.last) ++log.outOfOrder;
        log.last = seq;
        log.stamp[seq] = at;
        ++log.captured;
      },
      nullptr, veltro::capture::Options{500ms, &jack});

  // The capture's stamps are offsets from its start; adding them to base turns them into
  // steady-clock points comparable with the send times.
  const Clock::time_point base = Clock::now();  // the capture's start follows within microseconds
  if (auto st = capture->StartSnapshot(senders->names); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return 1;
  }
  // A failed prime only warns; the run goes on and shows the missing ports as lost messages.
  if (!Prime(*senders, [&] { return std::all_of(primed.begin(), primed.end(), [](auto& b) { return b.load(); }); })) {
    std::fprintf(stderr, "not every port reached the capture\n");
  }
  measuring = true;

  const SendLog sends = SendPaced(*senders);
  // Leaves a second for late deliveries before the capture stops.
  std::this_thread::sleep_for(1s);
  capture->Stop();

  long captured = 0, duplicates = 0, outOfOrder = 0;
  std::vector<double> delays;
  delays.reserve(static_cast<std::size_t>(sends.accepted));
  for (int p = 0; p < kPorts; ++p) {
    PortLog& log = logs[p];
    captured += log.captured;
    duplicates += log.duplicates;
    outOfOrder += log.outOfOrder;
    for (int seq = 0; seq < kPerPort; ++seq) {
      if (log.stamp[seq] < 0ns) continue;
      // E.g. a stamp 5.000 ms after base for a message sent 4.200 ms after base gives a delay of
      // 0.800 ms.
      delays.push_back(Ms((base + log.stamp[seq]) - sends.sent[p][seq]));
    }
  }
  const Summary d = Summarize(std::move(delays));

  std::printf("ports %d x %d msg/s x %d s; sending took %.2f s\n", kPorts, kRate, kSeconds,
              std::chrono::duration<double>(sends.end - sends.start).count());
  std::printf("sent %ld, captured %ld, lost %ld, duplicates %ld, out of order %ld\n", sends.accepted, captured,
              sends.accepted - captured, duplicates, outOfOrder);
  std::printf("send-to-stamp delay: median %.3f ms, p99 %.3f ms, max %.3f ms (goal p99 <= %.3f ms)\n", d.median, d.p99,
              d.max, kJackPeriodMs + 1.0);
  // Exits with 2 when the captured count differs from the sends the ports accepted.
  return sends.accepted == captured ? 0 : 2;
}
