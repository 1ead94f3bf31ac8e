#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "midi/message.hpp"
#include "model/recording.hpp"

namespace veltro::model {

// Follows a take as the Recorder stores it, so the take can be kept
// elsewhere as it grows (the crash journal). Every method is called with the
// Recorder's mutex held, which is what keeps the copy identical to the take
// and in the same order: implementations must return at once (a short lock
// or a lock-free hand-over), must not do I/O and must not call the Recorder.
class TakeObserver {
 public:
  virtual ~TakeObserver() = default;
  // Start: the new take, with its settings and devices and no events. zero
  // is the take's time 0 on the steady clock (beat 0 of the count-in when
  // there is one, a moment ahead of the call with the metronome on): the
  // times of stored messages count from it, and so must any other mark.
  virtual void TakeStarted(const model::Recording& take, std::chrono::steady_clock::time_point zero) = 0;
  // The count-in has ended (or there was none): recording begins. Messages
  // of the count-in are stored before it, with times from the take's zero.
  virtual void RecordingStarted() = 0;
  // A message stored in the take (MIDI input threads).
  virtual void Stored(int64_t device, std::chrono::nanoseconds timestamp, const midi::Message& message) = 0;
  // A device marked as lost in the take.
  virtual void Lost(int64_t device) = 0;
  // A lost device is back.
  virtual void Back(int64_t /*device*/) {}
  // A device added to the take after the existing ones.
  virtual void DeviceAdded(int64_t /*device*/, const std::string& /*name*/) {}
  // Stop: the take has been handed over.
  virtual void TakeEnded() = 0;
};

}  // namespace veltro::model
