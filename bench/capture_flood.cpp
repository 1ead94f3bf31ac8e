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
#include "jack_server.hpp"
#include "midi/drivers/rtmidi/driver.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using veltro::testing::JackServer;
using veltro::testing::MidiSender;

constexpr int kPorts = 8;
constexpr int kRate = 2000;
constexpr int kSeconds = 10;
constexpr int kPerPort = kRate * kSeconds;

// The sequence number rides in the message: 4 bits of channel and two data bytes.
std::vector<uint8_t> encode(int seq) {
  return {static_cast<uint8_t>(0x90 | ((seq >> 14) & 0x0F)), static_cast<uint8_t>((seq >> 7) & 0x7F),
          static_cast<uint8_t>(seq & 0x7F)};
}
int decode(const midi::Message& m) { return (m[0] & 0x0F) << 14 | m[1] << 7 | m[2]; }

struct PortLog {
  std::mutex mu;
  std::vector<Clock::time_point> sent = std::vector<Clock::time_point>(kPerPort);
  std::vector<std::chrono::nanoseconds> stamp = std::vector<std::chrono::nanoseconds>(kPerPort, -1ns);
  int captured = 0;
  int duplicates = 0;
  int outOfOrder = 0;
  int last = -1;
};

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  auto server = JackServer::Start();
  if (!server) return 1;
  midi::drivers::rtmididrv::Driver jack(midi::drivers::rtmididrv::Api::Jack);

  std::vector<std::unique_ptr<MidiSender>> senders;
  std::vector<std::string> names;
  for (int i = 0; i < kPorts; ++i) {
    senders.push_back(MidiSender::Open("flood" + std::to_string(i), "out"));
    if (!senders.back()) return 1;
    names.push_back(senders.back()->FullName());
  }

  std::vector<PortLog> logs(kPorts);
  std::atomic<bool> measuring{false};
  std::vector<std::atomic<bool>> primed(kPorts);
  auto capture = veltro::capture::New(
      [&](int64_t device, std::chrono::nanoseconds at, midi::Message m) {
        if (!measuring.load()) {
          primed[device] = true;
          return;
        }
        PortLog& log = logs[device];
        std::lock_guard lock(log.mu);
        const int seq = decode(m);
        if (seq < 0 || seq >= kPerPort) return;
        if (log.stamp[seq] >= 0ns) ++log.duplicates;
        if (seq < log.last) ++log.outOfOrder;
        log.last = seq;
        log.stamp[seq] = at;
        ++log.captured;
      },
      nullptr, veltro::capture::Options{500ms, &jack});

  const Clock::time_point base = Clock::now();  // the capture's start follows within microseconds
  if (auto st = capture->StartSnapshot(names); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return 1;
  }
  // Wait until every connection carries messages.
  const auto allPrimed = [&] { return std::all_of(primed.begin(), primed.end(), [](auto& b) { return b.load(); }); };
  for (int tries = 0; tries < 400 && !allPrimed(); ++tries) {
    for (auto& s : senders) s->Send({0xB0, 0x77, 0x00});
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);
  measuring = true;

  const Clock::time_point t0 = Clock::now() + 50ms;
  std::vector<std::thread> threads;
  std::atomic<int> sendFailures{0};
  for (int p = 0; p < kPorts; ++p) {
    threads.emplace_back([&, p] {
      // Ports are offset from each other so their sends do not all coincide.
      const auto period = std::chrono::nanoseconds(1'000'000'000 / kRate);
      const auto offset = period * p / kPorts;
      for (int seq = 0; seq < kPerPort; ++seq) {
        std::this_thread::sleep_until(t0 + offset + period * seq);
        const auto now = Clock::now();
        {
          std::lock_guard lock(logs[p].mu);
          logs[p].sent[seq] = now;
        }
        if (!senders[p]->Send(encode(seq))) ++sendFailures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const Clock::time_point sendEnd = Clock::now();
  std::this_thread::sleep_for(1s);
  capture->Stop();

  long sent = static_cast<long>(kPorts) * kPerPort - sendFailures.load();
  long captured = 0, duplicates = 0, outOfOrder = 0;
  std::vector<double> delays;
  delays.reserve(static_cast<std::size_t>(sent));
  for (PortLog& log : logs) {
    captured += log.captured;
    duplicates += log.duplicates;
    outOfOrder += log.outOfOrder;
    for (int seq = 0; seq < kPerPort; ++seq) {
      if (log.stamp[seq] < 0ns) continue;
      delays.push_back(ms((base + log.stamp[seq]) - log.sent[seq]));
    }
  }
  std::sort(delays.begin(), delays.end());
  const auto at = [&](double q) { return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(q * (delays.size() - 1))]; };
  const double periodMs = 1000.0 * JackServer::kPeriodFrames / JackServer::kSampleRate;

  std::printf("ports %d x %d msg/s x %d s; sending took %.2f s\n", kPorts, kRate, kSeconds,
              std::chrono::duration<double>(sendEnd - t0).count());
  std::printf("sent %ld, captured %ld, lost %ld, duplicates %ld, out of order %ld\n", sent, captured, sent - captured,
              duplicates, outOfOrder);
  std::printf("send-to-stamp delay: median %.3f ms, p99 %.3f ms, max %.3f ms (goal p99 <= %.3f ms)\n", at(0.5),
              at(0.99), delays.empty() ? 0.0 : delays.back(), periodMs + 1.0);
  return sent == captured ? 0 : 2;
}
