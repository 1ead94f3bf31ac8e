#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "midi/message.hpp"
#include "model/recording.hpp"

// What was played between two silences, as the capture buffer and the
// always-on splitter hand it over: plain values, owned by the receiver.
namespace veltro::capture {

// Note, controller, program, pressure and bend messages: the only kinds that
// begin or prolong a performance. A clock or a sensing pulse runs on while
// nobody plays.
inline bool IsChannelMessage(const midi::Message& m) {
  return !m.empty() && m[0] >= 0x80 && m[0] < 0xF0;
}

// Clock, active sensing and the two undefined real-time bytes: dense,
// meaningless in a file once their timing is lost, and never kept.
inline bool IsPulse(const midi::Message& m) {
  return !m.empty() && (m[0] == 0xF8 || m[0] == 0xF9 || m[0] == 0xFD || m[0] == 0xFE);
}

// What one port holds sounding: per channel the notes down and the
// controllers that hold sound while at 64 or above (64 sustain, 66
// sostenuto, 67 soft). A performance that ended while any was down would
// leave a note-on in one file and its note-off in the next.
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

// Appends to each track of tracks the messages that let go of what its
// messages left held, at `at` (the end of the file).
void ReleaseHeld(std::vector<std::vector<model::RecordedEvent>>& tracks, std::chrono::nanoseconds at);

struct Performance {
  // The first channel message; every Timestamp below counts from it.
  std::chrono::steady_clock::time_point Start{};
  // The same instant on the wall clock, for naming the file.
  std::chrono::system_clock::time_point StartWall{};
  // The devices that sent something within the performance, in device order
  // (the order the buffer or splitter first heard of them); Tracks[i] is
  // Devices[i]'s messages in arrival order.
  std::vector<std::string> Devices;
  std::vector<std::vector<model::RecordedEvent>> Tracks;

  bool Empty() const { return Devices.empty(); }
  // Up to the last message; zero for an empty performance.
  std::chrono::nanoseconds Length() const;
  std::size_t MessageCount() const;
};

// A take made of a performance: the given tempo and meter, one device and
// track per device of the performance, the file starting at its first
// message. No metronome track, whatever meter says: nobody heard a click
// while it was played.
// LastNoteAt is the wall time of each device's last message.
// Pass the performance as an rvalue to move its messages rather than copy them.
model::Recording ToRecording(Performance p, const model::TakeSettings& meter);

}  // namespace veltro::capture
