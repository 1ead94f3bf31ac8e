#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/error.hpp"

class RtMidiIn;

namespace midi::drivers::rtmididrv {

// The RtMidi backends this program can ask for by name.
enum class Api { Default, Alsa, Jack, CoreMidi, WinMM, Dummy };

// One RtMidi input. RtMidi's exceptions stop here: every failing call returns
// an error whose text is RtMidi's own message.
class MIDIIn : public std::enable_shared_from_this<MIDIIn> {
 public:
  // Called on RtMidi's input thread, once per received message, with the
  // callback table's mutex released; deltaSeconds is the time since the
  // previous message of this input (0 for the first).
  using Callback = std::function<void(MIDIIn& in, std::span<const uint8_t> msg, double deltaSeconds)>;

  // An input on the backend RtMidi picks by default, in RtMidi's order of
  // compiled backends. Where the first backend cannot start at all (no ALSA
  // sequencer, say) RtMidi gives up; here the next one is tried: the first
  // that has ports wins, else the first that started. The error is the first
  // backend's when none starts.
  static veltro::Result<std::shared_ptr<MIDIIn>> NewMIDIInDefault();
  // An input on one named backend; Api::Default is NewMIDIInDefault. A
  // backend that cannot reach its server (JACK not running) has not started.
  static veltro::Result<std::shared_ptr<MIDIIn>> NewMIDIIn(Api api);

  ~MIDIIn();
  MIDIIn(const MIDIIn&) = delete;
  MIDIIn& operator=(const MIDIIn&) = delete;

  veltro::Result<unsigned> PortCount();
  // An empty name without error when RtMidi reports none.
  veltro::Result<std::string> PortName(unsigned index);
  veltro::Status OpenPort(unsigned index, const std::string& portName);
  veltro::Status IgnoreTypes(bool sysex, bool time, bool sense);
  // Replaces any earlier callback of this input.
  veltro::Status SetCallback(Callback cb);
  veltro::Status CancelCallback();
  // Removes the callback, closes the port and frees the RtMidi input. Closing
  // again does nothing.
  veltro::Status Close();

  explicit MIDIIn(std::unique_ptr<RtMidiIn> in);

 private:
  std::mutex mu_;  // guards rtmidi_ and callbackSet_; RtMidi's callbacks never take it
  std::unique_ptr<RtMidiIn> rtmidi_;
  bool callbackSet_ = false;  // RtMidi warns on a cancel without a callback
};

// The process-wide table that routes RtMidi's callbacks: the key is the user
// datum RtMidi hands back, so a callback for a key no longer present touches
// no MIDIIn.
struct CallbackEntry {
  std::shared_ptr<MIDIIn> in;
  std::shared_ptr<const MIDIIn::Callback> cb;
};
int registerMIDIIn(const std::shared_ptr<MIDIIn>& in, MIDIIn::Callback cb);
// An empty entry when the key has none.
CallbackEntry findMIDIIn(int key);
void unregisterMIDIIn(const MIDIIn* in);

}  // namespace midi::drivers::rtmididrv
