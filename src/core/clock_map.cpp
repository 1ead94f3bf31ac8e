#include "core/clock_map.hpp"

#include <cmath>
#include <limits>

namespace veltro {
namespace {

constexpr int kReadsPerCalibration = 8;
// Pairs older than this no longer shape the rate: the clocks' relative rate
// can change slowly (NTP slewing the steady clock), and the fit should follow.
constexpr int64_t kFitWindowNs = 30'000'000'000;
constexpr double kJumpNs = 50'000'000;
// Below this span the rate cannot be told from the reading jitter.
constexpr int64_t kMinFitSpanNs = 1'000'000'000;

int64_t nanosOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ClockMap::ClockMap(ForeignNow foreignNow, SteadyNow steadyNow)
    : foreignNow_(std::move(foreignNow)),
      steadyNow_(steadyNow ? std::move(steadyNow) : SteadyNow([] { return SteadyClock::now(); })) {}

void ClockMap::Calibrate() {
  uint64_t bestForeign = 0;
  SteadyClock::time_point bestBefore, bestAfter;
  auto bestGap = SteadyClock::duration::max();
  for (int i = 0; i < kReadsPerCalibration; ++i) {
    const auto before = steadyNow_();
    const uint64_t foreign = foreignNow_();
    const auto after = steadyNow_();
    if (after - before < bestGap) {
      bestGap = after - before;
      bestForeign = foreign;
      bestBefore = before;
      bestAfter = after;
    }
  }
  AddPair(bestForeign, bestBefore, bestAfter);
}

void ClockMap::AddPair(uint64_t foreignUs, SteadyClock::time_point steadyBefore, SteadyClock::time_point steadyAfter) {
  const int64_t before = nanosOf(steadyBefore);
  const int64_t mid = before + (nanosOf(steadyAfter) - before) / 2;

  std::lock_guard lock(mu_);
  // A pair far off the current line means one clock jumped (a server
  // restarted): the pairs before it describe another clock.
  if (count_ > 0) {
    const double predicted = static_cast<double>(nanosOf(ToSteady(foreignUs)));
    if (std::abs(predicted - static_cast<double>(mid)) > kJumpNs) count_ = next_ = 0;
  }
  pairs_[next_] = Pair{static_cast<int64_t>(foreignUs), mid};
  next_ = (next_ + 1) % kPairs;
  if (count_ < kPairs) ++count_;

  // Least squares over the recent pairs, relative to the newest one so the
  // sums stay small enough for doubles to hold exactly.
  const Pair newest = pairs_[(next_ + kPairs - 1) % kPairs];
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int n = 0;
  int64_t oldestNs = newest.steadyNs;
  for (std::size_t i = 0; i < count_; ++i) {
    const Pair& p = pairs_[(next_ + kPairs - count_ + i) % kPairs];
    if (newest.steadyNs - p.steadyNs > kFitWindowNs) continue;
    const double x = static_cast<double>(p.foreignUs - newest.foreignUs);
    const double y = static_cast<double>(p.steadyNs - newest.steadyNs);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    ++n;
    if (p.steadyNs < oldestNs) oldestNs = p.steadyNs;
  }
  Params params = load();
  double rate = params.nsPerUs;
  if (n >= 2 && newest.steadyNs - oldestNs >= kMinFitSpanNs) {
    const double den = n * sxx - sx * sx;
    if (den > 0) {
      const double fitted = (n * sxy - sx * sy) / den;
      // A fit far from 1:1 means a clock jumped, not drifted: keep the old rate.
      if (std::isfinite(fitted) && fitted > 990.0 && fitted < 1010.0) rate = fitted;
    }
  }
  // Anchored at the fitted line's value at the newest pair's foreign time:
  // single readings jitter, the line through many does not.
  double intercept = 0;
  if (n >= 2) intercept = (sy - rate * sx) / n;
  params.anchorForeignUs = newest.foreignUs;
  params.anchorSteadyNs = newest.steadyNs + static_cast<int64_t>(std::llround(intercept));
  params.nsPerUs = rate;
  store(params);
}

bool ClockMap::Ready() const { return ready_.load(std::memory_order_acquire); }

ClockMap::Params ClockMap::load() const {
  for (;;) {
    const uint64_t s1 = seq_.load(std::memory_order_acquire);
    if (s1 & 1) continue;
    Params p;
    p.anchorForeignUs = anchorForeignUs_.load(std::memory_order_relaxed);
    p.anchorSteadyNs = anchorSteadyNs_.load(std::memory_order_relaxed);
    p.nsPerUs = nsPerUs_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == s1) return p;
  }
}

void ClockMap::store(const Params& p) {
  seq_.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  anchorForeignUs_.store(p.anchorForeignUs, std::memory_order_relaxed);
  anchorSteadyNs_.store(p.anchorSteadyNs, std::memory_order_relaxed);
  nsPerUs_.store(p.nsPerUs, std::memory_order_relaxed);
  seq_.fetch_add(1, std::memory_order_release);
  ready_.store(true, std::memory_order_release);
}

ClockMap::SteadyClock::time_point ClockMap::ToSteady(uint64_t foreignUs) const {
  const Params p = load();
  const double dx = static_cast<double>(static_cast<int64_t>(foreignUs) - p.anchorForeignUs);
  const int64_t ns = p.anchorSteadyNs + static_cast<int64_t>(std::llround(dx * p.nsPerUs));
  return SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(ns)));
}

uint64_t ClockMap::ToForeign(SteadyClock::time_point t) const {
  const Params p = load();
  const double dy = static_cast<double>(nanosOf(t) - p.anchorSteadyNs);
  const int64_t us = p.anchorForeignUs + static_cast<int64_t>(std::llround(dy / p.nsPerUs));
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

double ClockMap::NanosPerForeignMicro() const { return load().nsPerUs; }

}  // namespace veltro
