#pragma once

#include <cstdint>
#include <vector>

namespace veltro::metronome {

// The rate the clicks are made for when the output has no rate of its own.
inline constexpr int kClickSampleRate = 44100;

// A sine click of durationMs milliseconds at frequencyHz under an exponential
// decay, as signed 16-bit little-endian samples at sampleRate. The sound (pitch,
// envelope, length in milliseconds) is the same at every rate; only the number
// of samples changes. A duration or rate of 0 or less gives an empty buffer.
std::vector<std::uint8_t> GenerateClick(int durationMs, double frequencyHz, int sampleRate = kClickSampleRate);

// The accent click (35 ms at 1,200 Hz) for true, the normal click (35 ms at
// 800 Hz) for false, at sampleRate.
std::vector<std::uint8_t> MakeClick(bool accent, int sampleRate);

// MakeClick at 44,100 Hz, made on first use and never changed afterwards, so
// every playback may keep pointers into it.
const std::vector<std::uint8_t>& ClickBytes(bool accent);

}  // namespace veltro::metronome
