/*
 * Makes the metronome's clicks as signed 16-bit little-endian mono samples: GenerateClick
 * synthesises a decaying sine, MakeClick picks the accent or normal pitch, and ClickBytes keeps
 * one copy of each at 44,100 Hz.
 */
#include "metronome/click.hpp"

#include <cmath>
#include <numbers>

namespace veltro::metronome {

std::vector<std::uint8_t> GenerateClick(int durationMs, double frequencyHz, int sampleRate) {
  if (sampleRate <= 0) return {};
  // Computed in 64 bits so long durations at high rates do not overflow; the remainder is dropped:
  // 35 ms at 44,100 Hz is 1,543.5, so 1,543 samples.
  const std::int64_t n = static_cast<std::int64_t>(durationMs) * sampleRate / 1000;
  if (n <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(2 * n));
  const double seconds = durationMs / 1000.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    // Decays to e^-5 (under 1 %) by the end, so the click stops without a pop.
    const double envelope = std::exp((-5 * t) / seconds);
    const double tone = std::sin((2 * std::numbers::pi * frequencyHz) * t);
    const double value = ((envelope * 0.6) * tone) * 32767;
    // The peak is 0.6 of full scale, so the value always fits int16; the unsigned cast yields its
    // two's-complement bytes, low byte first.
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    out[2 * i] = static_cast<std::uint8_t>(sample & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
  }
  return out;
}

std::vector<std::uint8_t> MakeClick(bool accent, int sampleRate) {
  return GenerateClick(35, accent ? 1200 : 800, sampleRate);
}

const std::vector<std::uint8_t>& ClickBytes(bool accent) {
  static const std::vector<std::uint8_t> accentClick = MakeClick(true, kClickSampleRate);
  static const std::vector<std::uint8_t> normalClick = MakeClick(false, kClickSampleRate);
  return accent ? accentClick : normalClick;
}

}  // namespace veltro::metronome
