#pragma once

#include <cstdint>
#include <vector>

namespace veltro::metronome {

inline constexpr int kClickSampleRate = 44100;

// A sine click of durationMs milliseconds at frequencyHz under an exponential
// decay, as signed 16-bit little-endian samples at 44,100 Hz. A duration of 0
// or less gives an empty buffer.
std::vector<std::uint8_t> GenerateClick(int durationMs, double frequencyHz);

// The accent click (35 ms at 1,200 Hz) for true, the normal click (35 ms at
// 800 Hz) for false. Both are made on first use and never change afterwards,
// so every playback shares them and may keep pointers into them.
const std::vector<std::uint8_t>& ClickBytes(bool accent);

}  // namespace veltro::metronome
