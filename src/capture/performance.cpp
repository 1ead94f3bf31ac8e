#include "capture/performance.hpp"

#include <algorithm>

namespace veltro::capture {

void HeldSound::set(std::size_t channel, std::size_t bit, bool down) {
  if (down_[channel].test(bit) == down) return;
  down_[channel].set(bit, down);
  held_ += down ? 1 : -1;
}

void HeldSound::Follow(const midi::Message& m) {
  if (!IsChannelMessage(m) || m.size() < 3) return;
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
  for (std::size_t channel = 0; channel < down_.size() && held_ > 0; ++channel) {
    const auto ch = static_cast<uint8_t>(channel);
    for (std::size_t n = 0; n < 128; ++n) {
      if (down_[channel].test(n)) out.push_back({static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(n), 0});
    }
    for (std::size_t i = 0; i < kHoldingControllers.size(); ++i) {
      if (down_[channel].test(128 + i)) out.push_back({static_cast<uint8_t>(0xB0 | ch), kHoldingControllers[i], 0});
    }
    down_[channel].reset();
  }
  held_ = 0;
  return out;
}

void ReleaseHeld(std::vector<std::vector<model::RecordedEvent>>& tracks, std::chrono::nanoseconds at) {
  for (auto& track : tracks) {
    HeldSound held;
    for (const auto& e : track) held.Follow(e.Message);
    for (midi::Message& m : held.Release()) track.push_back({at, std::move(m)});
  }
}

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
