#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <vector>

#include "midi/message.hpp"
#include "model/recording.hpp"

namespace veltro::model {

// What one port holds sounding: per channel the notes down and the
// controllers that hold sound while at 64 or above (64 sustain, 66
// sostenuto, 67 soft). A performance that ended while any was down would
// leave a note-on in one file and its note-off in the next; a take stopped
// while any was down would end with it sounding for ever.
class HeldSound {
 public:
  // Follows a channel message; anything else changes nothing.
  void Follow(const midi::Message& m);
  bool Any() const { return held_ > 0; }
  // The messages that let go of everything held (a note-off of velocity 0
  // per note, then value 0 per controller, channel by channel), after which
  // nothing is held.
  std::vector<midi::Message> Release();

 private:
  static constexpr std::array<uint8_t, 3> kHoldingControllers = {64, 66, 67};
  void set(std::size_t channel, std::size_t bit, bool down);

  // Per channel: bits 0..127 the notes, 128.. the holding controllers.
  std::array<std::bitset<128 + kHoldingControllers.size()>, 16> down_{};
  int held_ = 0;
};

// The messages that let go of what the messages of a track left held, in
// the order HeldSound::Release gives them; none when nothing is held.
std::vector<midi::Message> StillHeld(const std::vector<RecordedEvent>& track);

// Appends to each track of tracks the messages that let go of what its
// messages left held, at `at` (the end of the file).
void ReleaseHeld(std::vector<std::vector<RecordedEvent>>& tracks, std::chrono::nanoseconds at);

}  // namespace veltro::model
