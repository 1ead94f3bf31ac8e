/*
 * Opens the flood's sender ports, primes them until a caller's readiness check holds, sends
 * numbered Note Ons on a fixed schedule and summarises measured values. OpenSenders must succeed
 * first, since Prime and SendPaced work on its ports. SendPaced's send times are steady-clock
 * points that a caller pairs with its own receive stamps by port and sequence number, using
 * DecodeSeq on what arrives.
 */
#include "flood.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace veltro::bench {

using namespace std::chrono_literals;

std::vector<std::string> SenderNames(const std::string& prefix, int first) {
  std::vector<std::string> names;
  for (int i = 0; i < kPorts; ++i) names.push_back(prefix + std::to_string(first + i) + ":out");
  return names;
}

std::optional<Senders> OpenSenders(const std::string& prefix, int first) {
  Senders s;
  for (int i = 0; i < kPorts; ++i) {
    s.ports.push_back(MidiSender::Open(prefix + std::to_string(first + i), "out"));
    if (!s.ports.back()) return std::nullopt;
    s.names.push_back(s.ports.back()->FullName());
  }
  return s;
}

bool Prime(const Senders& senders, const std::function<bool()>& ready) {
  // 400 tries of 100 ms give the 40 s cap. The Control Change sent here decodes to -1, so a
  // receiver can tell it from numbered messages.
  for (int tries = 0; tries < 400 && !ready(); ++tries) {
    for (const auto& s : senders.ports) s->Send({0xB0, 0x77, 0x00});
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);
  return ready();
}

// Packs 18 bits, high to low: e.g. seq 19999 = 1·16384 + 28·128 + 31 gives {0x91, 28, 31}.
std::vector<uint8_t> EncodeSeq(int seq) {
  return {static_cast<uint8_t>(0x90 | ((seq >> 14) & 0x0F)), static_cast<uint8_t>((seq >> 7) & 0x7F),
          static_cast<uint8_t>(seq & 0x7F)};
}

int DecodeSeq(const midi::Message& m) {
  if (m.size() != 3 || (m[0] & 0xF0) != 0x90) return -1;
  return (m[0] & 0x0F) << 14 | m[1] << 7 | m[2];
}

SendLog SendPaced(const Senders& senders, int perPort) {
  const int ports = static_cast<int>(senders.ports.size());
  SendLog log;
  log.sent.assign(ports, std::vector<Clock::time_point>(perPort));
  log.start = Clock::now() + 50ms;
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < ports; ++p) {
    // Each thread writes only its own port's row; it is read after the join.
    threads.emplace_back([&, p] {
      const auto period = std::chrono::nanoseconds(1'000'000'000 / kRate);
      // Spreads the ports evenly over one period: at 2,000 a second the period is 500,000 ns, so
      // port 3 of 8 starts 187,500 ns late.
      const auto offset = period * p / ports;
      for (int seq = 0; seq < perPort; ++seq) {
        // Deadlines are absolute from log.start, so a late wake-up does not shift the later sends.
        std::this_thread::sleep_until(log.start + offset + period * seq);
        log.sent[p][seq] = Clock::now();
        if (!senders.ports[p]->Send(EncodeSeq(seq))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  log.end = Clock::now();
  // Counts every attempted send minus those the port refused.
  log.accepted = static_cast<long>(ports) * perPort - failures.load();
  return log;
}

Summary Summarize(std::vector<double> values) {
  Summary s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  // Takes the sorted element at floor(q·(n−1)): with 100 values, p99 is index 98 and the median
  // index 49.
  const auto at = [&](double q) { return values[static_cast<std::size_t>(q * double(values.size() - 1))]; };
  s.median = at(0.5);
  s.p99 = at(0.99);
  s.max = values.back();
  return s;
}

}  // namespace veltro::bench
