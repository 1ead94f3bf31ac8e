#include "calibration/judge.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/state.hpp"

namespace veltro::calibration {
namespace {

// The value at fraction p of the sorted values, interpolated between the two
// nearest; values is not empty.
nanoseconds quantile(const std::vector<nanoseconds>& sorted, double p) {
  const double at = p * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(at));
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  const double part = at - static_cast<double>(below);
  const double ns =
      static_cast<double>(sorted[below].count()) + part * static_cast<double>((sorted[above] - sorted[below]).count());
  return nanoseconds(std::llround(ns));
}

}  // namespace

Outcome Judge(std::span<const nanoseconds> taps, const ClickGrid& clicks) {
  Outcome out;
  if (clicks.Interval <= nanoseconds(0) || clicks.Count <= 0) return out;
  std::vector<nanoseconds> sorted(taps.begin(), taps.end());
  std::ranges::sort(sorted);

  std::vector<bool> answered(static_cast<std::size_t>(clicks.Count), false);
  std::vector<nanoseconds> distances;
  for (const nanoseconds tap : sorted) {
    // Nearest click; a tap exactly halfway counts as early for the later one.
    const nanoseconds since = tap - clicks.First + clicks.Interval / 2;
    const int64_t k = since < nanoseconds(0) ? -1 : since / clicks.Interval;
    if (k < 0 || k >= clicks.Count || answered[static_cast<std::size_t>(k)]) continue;
    answered[static_cast<std::size_t>(k)] = true;
    distances.push_back(tap - (clicks.First + k * clicks.Interval));
  }
  out.Taps = static_cast<int>(distances.size());
  if (distances.empty()) return out;

  std::ranges::sort(distances);
  out.Offset = quantile(distances, 0.5);
  out.Spread = quantile(distances, 0.75) - quantile(distances, 0.25);
  std::vector<nanoseconds> away(distances.size());
  std::ranges::transform(distances, away.begin(), [](nanoseconds d) { return d < nanoseconds(0) ? -d : d; });
  std::ranges::sort(away);

  if (out.Taps < kMinTaps) {
    out.What = Verdict::TooFewTaps;
  } else if (quantile(away, 0.5) > clicks.Interval / 4) {
    // Taps that sit around the midpoint land on either side of it, some late
    // for one click and some early for the next: their distances from the
    // clicks say nothing, whatever their spread.
    out.What = Verdict::Ambiguous;
  } else if (out.Spread > kMaxSpread) {
    out.What = Verdict::Scattered;
  } else {
    out.What = Verdict::Measured;
  }
  return out;
}

double OffsetMs(const Outcome& outcome) {
  const double ms = std::chrono::duration<double, std::milli>(outcome.Offset).count();
  return model::ClampLatencyOffsetMs(std::round(ms * 10) / 10);
}

}  // namespace veltro::calibration
