#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/frame_time.hpp"
#include "midi/message.hpp"

namespace midi::drivers {

// One complete message of a listen, with the best time the driver knows for
// it.
struct Received {
  Message Msg;
  // When the message reached the system: from the system's own stamp where it
  // has one (a JACK event's frame), else when the driver got it.
  std::chrono::steady_clock::time_point At;
  // How long the system says the device's events take to reach the port
  // (JACK's capture latency of the source); 0 where nothing is reported.
  std::chrono::nanoseconds InputLatency{0};
  // Where the system counts time in frames (JACK): the frame of the event
  // that completed the message. A take's time is counted on it; At is then
  // only an estimate for display.
  std::optional<veltro::FrameStamp> Frame;
};

// Called on the driver's input thread for that port, one call after the
// other for one listen; listens of different ports may call at the same
// time. Called with no lock of the port or the driver held.
using ListenFunc = std::function<void(const Received& received)>;

// Ends a listen. Once it has returned, no further message of that listen is
// delivered. Calling it again does nothing.
using StopFunc = std::function<void()>;

// Every switch that is off has the driver drop that kind of message.
struct ListenConfig {
  bool TimeCode = false;
  bool ActiveSense = false;
  // Whole system-exclusive messages, reassembled across the system's buffers.
  bool SysEx = false;
  // The longest system-exclusive message kept, in bytes; 0: the Reader's
  // default (1 MiB). A longer one is dropped and told to OnErr.
  int SysExBufferSize = 0;
  // Called on the driver's input thread for a message dropped on purpose,
  // with no lock of the port or the driver held.
  std::function<void(const veltro::Error&)> OnErr;
  // Called at most once, when a driver that is told of ports coming and going
  // learns that the port has left the system (or the system itself has
  // gone). Called on a thread of the driver's own, never on the system's
  // notification or real-time thread, with no lock of the driver held.
  // Drivers without such notices never call it; their users poll the list.
  std::function<void()> OnGone;
};

// An input port as one enumeration saw it. Port objects are not shared
// between enumerations: every enumeration makes new ones.
class In {
 public:
  virtual ~In() = default;

  virtual veltro::Status Open() = 0;
  virtual veltro::Status Close() = 0;
  virtual bool IsOpen() const = 0;
  // Zero-based position in the system's list when the port was enumerated.
  virtual int64_t Number() const = 0;
  // The name as the system reported it at enumeration.
  virtual std::string String() const = 0;
  // Starts delivering the port's messages, as a Reader completes them, to
  // onMsg (not yet normalised: ListenTo adds that). The port must be open.
  // The stop function also closes the port, so the next take can open it
  // afresh on systems that allow one connection per device.
  virtual veltro::Result<StopFunc> Listen(ListenFunc onMsg, ListenConfig config) = 0;
};

using InPtr = std::shared_ptr<In>;

// The port list may have changed. Called on a thread of the driver's own,
// never on the system's notification or real-time thread, with no lock of
// the driver held; a burst of changes may come as one call. It must return
// quickly and must not call the driver.
using ChangeFunc = std::function<void()>;

// Ends a watch: once it has returned, its ChangeFunc is not called again.
// Not to be called from within that ChangeFunc. Calling it again does nothing.
using UnwatchFunc = std::function<void()>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string String() const = 0;
  // The input ports present now, in the system's order.
  virtual veltro::Result<std::vector<InPtr>> Ins() = 0;
  // Returns once every listen started so far hears what its port sends
  // from now on, where the system links a listen in some time after it
  // returned (JACK: from a later cycle); at most a bounded wait, and none
  // once the system has gone. One call covers any number of listens, so a
  // caller opening many calls it once after the last. Nothing to wait for by
  // default.
  virtual void Settle() {}
  // Returns once every message the system had handed to the driver before
  // the call has been delivered to its listens, so a take stopped right
  // after a note keeps it however late the driver's own thread runs on a
  // busy machine. At most a bounded wait, and none once the system has gone
  // or on the thread that delivers. Nothing to wait for by default.
  virtual void Drain() {}
  // Where the system counts time in frames: the frame it has reached (the
  // latest cycle's first), on the counter its messages' Frame stamps use.
  // nullopt elsewhere, or once the system has gone.
  virtual std::optional<veltro::FrameStamp> FrameNow() const { return std::nullopt; }
  // Tells onChange whenever the system says its port list may have changed.
  // Drivers whose system says nothing fail, and their users poll Ins.
  virtual veltro::Result<UnwatchFunc> Watch(ChangeFunc onChange) {
    (void)onChange;
    return veltro::Fail(String() + " does not tell of port changes");
  }
  // False once the system has gone for good (its server shut down or died):
  // the driver lists and listens to nothing any more, and only a driver
  // opened anew reaches the system when it is back. A driver that tells of
  // changes tells its watches of this one too. Drivers whose system cannot
  // go stay alive.
  virtual bool Alive() const { return true; }
};

}  // namespace midi::drivers
