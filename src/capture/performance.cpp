/*
 * Measures a performance and turns it into a recording. Length takes the latest final timestamp
 * over all tracks, and MessageCount sums the track sizes. ToRecording moves each track into the
 * matching slot of a new recording and sets that device's message count and wall-clock last time.
 */
#include "capture/performance.hpp"

#include <algorithm>

namespace veltro::capture {

std::chrono::nanoseconds Performance::Length() const {
  std::chrono::nanoseconds last{0};
  for (const auto& t : Tracks) {
    if (!t.empty()) last = std::max(last, t.back().Timestamp);
  }
  return last;
}

std::size_t Performance::MessageCount() const {
  std::size_t n = 0;
  for (const auto& t : Tracks) n += t.size();
  return n;
}

model::Recording ToRecording(Performance p, const model::TakeSettings& meter) {
  model::Recording r = model::NewRecording(meter, p.Devices);
  r.Take.Metronome = r.Take.MetronomeTrack = false;
  // The loop stops at the shorter of devices and tracks, so any extra tracks are dropped.
  for (std::size_t i = 0; i < r.Devices.size() && i < p.Tracks.size(); ++i) {
    auto& events = r.Tracks[i];
    events = std::move(p.Tracks[i]);
    r.Devices[i].NoteCount = static_cast<int64_t>(events.size());
    if (!events.empty()) {
      r.Devices[i].LastNoteAt =
          p.StartWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(events.back().Timestamp);
    }
  }
  return r;
}

}  // namespace veltro::capture
