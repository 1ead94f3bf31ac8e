#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "capture/performance.hpp"

namespace veltro::capture::testing {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// An arbitrary steady origin, far from zero so that nothing lands before it.
inline const Steady::time_point T0 = Steady::time_point(std::chrono::hours(1000));

// A performance as lines of text, so a failing comparison shows all of it:
// "Piano" then one "  1.250s 90 3c 64" per message.
inline std::vector<std::string> Describe(const Performance& p) {
  std::vector<std::string> out;
  for (std::size_t d = 0; d < p.Devices.size(); ++d) {
    out.push_back(p.Devices[d]);
    for (const auto& e : p.Tracks[d]) {
      char buf[64];
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(e.Timestamp).count();
      int n = std::snprintf(buf, sizeof buf, "  %lld.%06llds", static_cast<long long>(us / 1000000),
                            static_cast<long long>(us % 1000000));
      for (uint8_t b : e.Message) n += std::snprintf(buf + n, sizeof buf - n, " %02x", b);
      out.emplace_back(buf);
    }
  }
  return out;
}

}  // namespace veltro::capture::testing
