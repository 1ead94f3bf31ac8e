#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "midi/message.hpp"
#include "model/held_sound.hpp"
#include "model/recording.hpp"

// What was played between two silences, as the capture buffer and the
// always-on splitter hand it over: plain values, owned by the receiver.
namespace veltro::capture {

// Note, controller, program, pressure and bend messages: the only kinds that
// begin or prolong a performance. A clock or a sensing pulse runs on while
// nobody plays.
inline bool IsChannelMessage(const midi::Message& m) { return !m.empty() && m[0] >= 0x80 && m[0] < 0xF0; }

// Clock, active sensing and the two undefined real-time bytes: dense,
// meaningless in a file once their timing is lost, and never kept.
inline bool IsPulse(const midi::Message& m) {
  return !m.empty() && (m[0] == 0xF8 || m[0] == 0xF9 || m[0] == 0xFD || m[0] == 0xFE);
}

// What one port holds sounding, and its release at the end of a file.
using model::HeldSound;
using model::ReleaseHeld;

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
