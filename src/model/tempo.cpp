#include "model/tempo.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace veltro::model {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

double clampBPM(double bpm) {
  if (bpm < MinBPM) return MinBPM;
  if (bpm > MaxBPM) return MaxBPM;
  return bpm;
}

std::optional<double> parseBPM(std::string_view text) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) return negative ? -inf : inf;

  // Validated here rather than by from_chars, which takes no '+' but accepts
  // "nan" and would stop quietly at the first stray character.
  size_t i = 0;
  size_t intDigits = 0;
  size_t fracDigits = 0;
  // Decimal magnitude of the first non-zero digit, without the exponent.
  int64_t magnitude = 0;
  bool sawNonZero = false;
  for (; i < s.size() && isDigit(s[i]); ++i, ++intDigits) {
    if (s[i] != '0') sawNonZero = true;
    if (sawNonZero) ++magnitude;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && isDigit(s[i]); ++i, ++fracDigits) {
      if (!sawNonZero) {
        --magnitude;
        if (s[i] != '0') sawNonZero = true;
      }
    }
  }
  if (intDigits + fracDigits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    size_t expDigits = 0;
    for (; i < s.size() && isDigit(s[i]); ++i, ++expDigits) {
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (expDigits == 0) return std::nullopt;
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    value = magnitude + exponent > 0 ? inf : 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  if (std::isnan(value)) return std::nullopt;
  return negative ? -value : value;
}

std::optional<double> parseBPM(std::string_view text, char decimalSeparator) {
  if (decimalSeparator == '.' || text.find(decimalSeparator) == std::string_view::npos) return parseBPM(text);
  // Every separator becomes a point, so two of them, or one beside a point,
  // are rejected like two points.
  std::string pointed(text);
  std::ranges::replace(pointed, decimalSeparator, '.');
  return parseBPM(pointed);
}

std::string formatBPM(double bpm) {
  // Fixed notation of the smallest double needs about 330 characters.
  std::array<char, 512> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), bpm, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer.data(), end);
}

}  // namespace veltro::model
