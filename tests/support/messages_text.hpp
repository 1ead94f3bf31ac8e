#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace veltro::testing {

// Each message as its bytes in hex, a long one as its first byte and length,
// so that a failing comparison of dumps among notes stays readable.
inline std::string InShort(const std::vector<std::vector<uint8_t>>& messages) {
  std::string s;
  for (const auto& m : messages) {
    char hex[8];
    for (std::size_t i = 0; i < m.size() && (i == 0 || m.size() <= 3); ++i) {
      std::snprintf(hex, sizeof hex, "%02X ", m[i]);
      s += hex;
    }
    if (m.size() > 3) s += "[" + std::to_string(m.size()) + "] ";
    s += "| ";
  }
  return s;
}

}  // namespace veltro::testing
