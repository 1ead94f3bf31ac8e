/*
 * Follows channel messages to track, per channel, which notes and which holding controllers (64,
 * 66, 67) are down, and builds the messages that let them go. set changes held_ only when a bit
 * actually flips, so held_ always equals the number of set bits. Release emits messages for every
 * set bit, clears the bits and zeroes held_. StillHeld and ReleaseHeld apply this to recorded
 * tracks.
 */
#include "model/held_sound.hpp"

namespace veltro::model {

void HeldSound::set(std::size_t channel, std::size_t bit, bool down) {
  // A repeated note-on for a note already down is not counted twice.
  if (down_[channel].test(bit) == down) return;
  down_[channel].set(bit, down);
  held_ += down ? 1 : -1;
}

void HeldSound::Follow(const midi::Message& m) {
  // Only three-byte messages with a status from 0x80 to 0xEF are followed. Shorter messages and
  // system messages change nothing.
  if (m.size() < 3 || m[0] < 0x80 || m[0] >= 0xF0) return;
  const std::size_t channel = m[0] & 0x0F;
  switch (m[0] & 0xF0) {
    case 0x90:
      set(channel, m[1] & 0x7F, m[2] != 0);
      return;
    case 0x80:
      set(channel, m[1] & 0x7F, false);
      return;
    case 0xB0:
      break;
    default:
      return;
  }
  const uint8_t controller = m[1];
  for (std::size_t i = 0; i < kHoldingControllers.size(); ++i) {
    // For example, 0xB3 64 100 sets bit 128 on channel 3, and a later value of 63 clears it.
    if (controller == kHoldingControllers[i]) set(channel, 128 + i, m[2] >= 64);
  }
  // All sound off, all notes off and the mode messages end every note of the
  // channel; reset all controllers lets go of the pedals.
  if (controller == 120 || controller >= 123) {
    for (std::size_t n = 0; n < 128; ++n) set(channel, n, false);
  }
  if (controller == 121) {
    for (std::size_t i = 0; i < kHoldingControllers.size(); ++i) set(channel, 128 + i, false);
  }
}

std::vector<midi::Message> HeldSound::Release() {
  std::vector<midi::Message> out;
  // held_ does not change inside the loop, so this test only skips the scan when nothing was held
  // to begin with.
  for (std::size_t channel = 0; channel < down_.size() && held_ > 0; ++channel) {
    const auto ch = static_cast<uint8_t>(channel);
    for (std::size_t n = 0; n < 128; ++n) {
      if (down_[channel].test(n)) out.push_back({static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(n), 0});
    }
    for (std::size_t i = 0; i < kHoldingControllers.size(); ++i) {
      if (down_[channel].test(128 + i)) out.push_back({static_cast<uint8_t>(0xB0 | ch), kHoldingControllers[i], 0});
    }
    // reset() bypasses set, which is why held_ is zeroed separately after the loop.
    down_[channel].reset();
  }
  held_ = 0;
  return out;
}

std::vector<midi::Message> StillHeld(const std::vector<RecordedEvent>& track) {
  HeldSound held;
  for (const auto& e : track) held.Follow(e.Message);
  return held.Release();
}

void ReleaseHeld(std::vector<std::vector<RecordedEvent>>& tracks, std::chrono::nanoseconds at) {
  for (auto& track : tracks) {
    // The releasing messages all go at the end of the track, stamped with `at`.
    for (midi::Message& m : StillHeld(track)) track.push_back({at, std::move(m)});
  }
}

}  // namespace veltro::model
