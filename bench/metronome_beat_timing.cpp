// Beat timing of the metronome: how late each beat is reported against its
// ideal deadline, a whole number of intervals after beat 0 (which is due at
// the loop's start), at 400 BPM. The delay from Start to beat 0 is the loop
// thread's start-up and is shown apart.
// Usage: metronome_beat_timing [seconds=60] [bpm=400]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "metronome/metronome.hpp"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const double bpm = argc > 2 ? std::atof(argv[2]) : 400;
  const auto interval = veltro::metronome::BeatInterval(bpm);
  const auto beats = static_cast<std::size_t>(seconds * 1e9 / static_cast<double>(interval.count())) + 1;

  std::vector<Clock::time_point> at;
  at.reserve(beats + 16);
  std::mutex mu;
  auto m = veltro::metronome::Metronome::New(nullptr);
  const Clock::time_point before = Clock::now();
  m->Start(
      4,
      [&](std::int64_t, bool, auto) {
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(mu);
        at.push_back(now);
      },
      bpm);
  std::this_thread::sleep_until(before + static_cast<std::int64_t>(beats - 1) * interval + interval / 2);
  m->Stop();
  m.reset();

  if (at.size() < 2) return 1;
  const double startUs = std::chrono::duration<double, std::micro>(at[0] - before).count();
  std::vector<double> late;
  for (std::size_t n = 1; n < at.size() && n < beats; ++n) {
    const Clock::time_point due = at[0] + static_cast<std::int64_t>(n) * interval;
    late.push_back(std::chrono::duration<double, std::micro>(at[n] - due).count());
  }
  std::vector<double> sorted = late;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
  };
  std::printf("beats %zu at %.1f BPM over %.1f s (interval %lld ns)\n", late.size(), bpm, seconds,
              static_cast<long long>(interval.count()));
  std::printf("start: beat 0 reported %.1f us after Start\n", startUs);
  std::printf("lateness us: min %.1f  median %.1f  p99 %.1f  max %.1f\n", sorted.front(), pct(0.5), pct(0.99),
              sorted.back());
  std::printf("drift: last beat late %.1f us\n", late.back());
  std::printf("goals: p99 < 2000 us %s, drift < 1000 us %s\n", pct(0.99) < 2000 ? "met" : "MISSED",
              late.back() < 1000 ? "met" : "MISSED");
  return 0;
}
