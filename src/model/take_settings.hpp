#pragma once

#include <cstdint>

namespace veltro::model {

// How a take is counted and played along to. The holders disagree on the
// defaults (the settings start with the metronome on, a take read back from
// a journal starts from zeros), so each sets its own.
struct TakeSettings {
  double BPM = 120;
  int64_t TimeSigNum = 4;
  int64_t TimeSigDenom = 4;
  // The click plays during the take, after a count-in.
  bool Metronome = false;
  // The saved file gets a track of the clicks.
  bool MetronomeTrack = false;

  friend bool operator==(const TakeSettings&, const TakeSettings&) = default;
};

}  // namespace veltro::model
