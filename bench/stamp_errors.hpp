#pragma once

// What the stamp-error benches share: numbered notes and the summary of
// their errors.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "midi/message.hpp"

namespace veltro::bench {

// A note's key: its number and velocity.
inline int keyOf(const midi::Message& m) { return m[1] * 128 + m[2]; }

struct Summary {
  double median, p99, max;  // microseconds, of the absolute error
  double signedMedian;
  std::size_t count;
};

inline Summary summarise(std::vector<double> errUs) {
  Summary s{};
  s.count = errUs.size();
  if (errUs.empty()) return s;
  std::vector<double> sorted = errUs;
  std::sort(sorted.begin(), sorted.end());
  s.signedMedian = sorted[sorted.size() / 2];
  for (double& e : errUs) e = std::abs(e);
  std::sort(errUs.begin(), errUs.end());
  s.median = errUs[errUs.size() / 2];
  s.p99 = errUs[std::min(errUs.size() - 1, errUs.size() * 99 / 100)];
  s.max = errUs.back();
  return s;
}

}  // namespace veltro::bench
