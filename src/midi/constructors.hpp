#pragma once

#include <cstdint>

#include "midi/message.hpp"

namespace midi {

// Channel-message constructors. Out-of-range arguments are clamped rather
// than masked, so a bad value never turns into a different valid message: a
// channel above 15 becomes 15, a data byte above 127 becomes 127.

namespace detail {
constexpr uint8_t channelOf(uint8_t channel) { return channel > 15 ? 15 : channel; }
constexpr uint8_t dataOf(uint8_t value) { return value > 127 ? 127 : value; }
inline Message channelMessage(uint8_t kind, uint8_t channel, uint8_t d1, uint8_t d2) {
  return Message{static_cast<uint8_t>(kind | channelOf(channel)), dataOf(d1), dataOf(d2)};
}
inline Message channelMessage(uint8_t kind, uint8_t channel, uint8_t d1) {
  return Message{static_cast<uint8_t>(kind | channelOf(channel)), dataOf(d1)};
}
}  // namespace detail

inline Message NoteOff(uint8_t channel, uint8_t key, uint8_t velocity = 0) {
  return detail::channelMessage(0x80, channel, key, velocity);
}
// Velocity 0 stays a Note On: the captured bytes must be what the device sent.
inline Message NoteOn(uint8_t channel, uint8_t key, uint8_t velocity) {
  return detail::channelMessage(0x90, channel, key, velocity);
}
inline Message PolyAfterTouch(uint8_t channel, uint8_t key, uint8_t pressure) {
  return detail::channelMessage(0xA0, channel, key, pressure);
}
inline Message ControlChange(uint8_t channel, uint8_t controller, uint8_t value) {
  return detail::channelMessage(0xB0, channel, controller, value);
}
inline Message ProgramChange(uint8_t channel, uint8_t program) {
  return detail::channelMessage(0xC0, channel, program);
}
inline Message AfterTouch(uint8_t channel, uint8_t pressure) { return detail::channelMessage(0xD0, channel, pressure); }
// value is signed around the centre: -8192 (down) .. 0 (centre) .. 8191 (up);
// sent least significant 7 bits first.
inline Message Pitchbend(uint8_t channel, int16_t value) {
  const int v = (value < -8192 ? -8192 : value > 8191 ? 8191 : value) + 8192;
  return Message{static_cast<uint8_t>(0xE0 | detail::channelOf(channel)), static_cast<uint8_t>(v & 0x7F),
                 static_cast<uint8_t>((v >> 7) & 0x7F)};
}

}  // namespace midi
