#pragma once

#include <chrono>
#include <span>

// Measuring what the audio and MIDI systems do not report: the user taps
// along to a few clicks, and the taps' median distance from their clicks is
// the latency offset that puts their notes on the beat. Pure: times in,
// verdict out.
namespace veltro::calibration {

using std::chrono::nanoseconds;

inline constexpr int kClicks = 8;
// Fewer answered clicks say too little: one late reaction weighs too much.
inline constexpr int kMinTaps = 5;
// A player's own timing scatters by some 10 to 20 ms; beyond this the median
// is a guess.
inline constexpr std::chrono::milliseconds kMaxSpread{30};

// Click k (0 <= k < Count) sounds at First + k * Interval, on the time base
// of the taps.
struct ClickGrid {
  nanoseconds First{0};
  nanoseconds Interval{0};
  int Count = kClicks;
};

enum class Verdict {
  Measured,
  // Fewer than kMinTaps clicks were answered.
  TooFewTaps,
  // The taps lie nearer the midpoint between two clicks than a click, so
  // which click each answers cannot be told.
  Ambiguous,
  // The taps' spread exceeds kMaxSpread.
  Scattered,
};

struct Outcome {
  Verdict What = Verdict::TooFewTaps;
  // The median distance of the taps from their clicks, positive when late;
  // 0 without taps.
  nanoseconds Offset{0};
  // Clicks answered.
  int Taps = 0;
  // The interquartile range of the distances: how far apart the middle half
  // of the taps lie.
  nanoseconds Spread{0};

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Each tap belongs to its nearest click; taps more than half an interval
// before the first click or after the last belong to none and are passed
// over. A click answered more than once counts its first tap only (a chord,
// a bounce of the key). Taps need not be sorted.
Outcome Judge(std::span<const nanoseconds> taps, const ClickGrid& clicks);

// The outcome's offset as a latency offset setting: milliseconds rounded to
// a tenth, within MinLatencyOffsetMs..MaxLatencyOffsetMs.
double OffsetMs(const Outcome& outcome);

}  // namespace veltro::calibration
