// What a take's start pays to wait until its new JACK connections carry
// cycles: the time in Settle after listening to every port of the take, at
// periods of 256 and 1024 frames, for 1 and 16 ports. About one period is
// expected: JACK links connections in at the start of a cycle. The cycles
// the driver missed meanwhile are shown too: the real-time thread's look at
// the graph must not hold it up. Not run by ctest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "jack_server.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi/ports.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using veltro::testing::FrameSender;
using veltro::testing::JackServer;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  constexpr int kRuns = 20;
  std::printf("ms in Settle after a take's listens (median / max of %d takes)\n", kRuns);
  std::printf("%7s  %6s  %18s  %18s  %7s\n", "period", "ports", "listens", "settle", "missed");
  for (int period : {256, 1024}) {
    auto server = JackServer::Start(JackServer::kSampleRate, period);
    if (!server) return 1;
    auto driver = midi::drivers::jackdrv::Driver::Open("veltro-bench");
    if (!driver) {
      std::fprintf(stderr, "native JACK input: %s\n", driver.error().Text().c_str());
      return 1;
    }
    std::vector<std::unique_ptr<FrameSender>> senders;
    for (int i = 0; i < 16; ++i) {
      senders.push_back(FrameSender::Open("sender" + std::to_string(i)));
      if (!senders.back()) return 1;
    }
    for (std::size_t n : {1u, 16u}) {
      std::vector<double> listening, settling;
      const uint64_t missedBefore = (*driver)->MissedCycles();
      for (int r = 0; r < kRuns; ++r) {
        // Listed before each take, as both programs do.
        const auto listed = midi::GetInPorts(driver->get());
        std::vector<midi::drivers::StopFunc> stops;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
          auto port = midi::FindInPort(senders[i]->FullName(), listed);
          if (!port) return 1;
          auto stop = midi::ListenTo(*port, [](const midi::drivers::Received&) {});
          if (!stop) return 1;
          stops.push_back(std::move(*stop));
        }
        const auto listened = Clock::now();
        (*driver)->Settle();
        settling.push_back(ms(Clock::now() - listened));
        listening.push_back(ms(listened - start));
        for (auto& stop : stops) stop();
      }
      std::ranges::sort(listening);
      std::ranges::sort(settling);
      std::printf("%7d  %6zu  %8.1f / %7.1f  %8.1f / %7.1f  %7llu\n", period, n, listening[kRuns / 2], listening.back(),
                  settling[kRuns / 2], settling.back(),
                  static_cast<unsigned long long>((*driver)->MissedCycles() - missedBefore));
    }
  }
  return 0;
}
