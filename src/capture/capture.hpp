#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "midi/drivers/driver.hpp"
#include "midi/message.hpp"
#include "midi/port_watcher.hpp"

namespace veltro::capture {

// One message of a take's port.
struct Event {
  // Since the capture started, from the driver's stamp: negative for a
  // message the system stamped before the start.
  std::chrono::nanoseconds Timestamp{0};
  // What the system reports its way from the device to the port takes.
  std::chrono::nanoseconds InputLatency{0};
  midi::Message Message;
  // The driver's frame stamp, as it gave it (where the system counts frames):
  // only the take re-bases it.
  std::optional<FrameStamp> Frame;
};

// Called on an input listener thread, possibly for several ports at once;
// never with the capture's mutex held.
using EventHandler = std::function<void(int64_t device, const Event& event)>;
// Called on the port watcher's thread, on a driver thread that tells of a
// port leaving, or on the starting thread for the tolerant start; never with
// the capture's mutex held. Once per absence of a device.
using DisconnectHandler = std::function<void(int64_t device)>;
// Names of the input ports present now. Called without the capture's mutex.
using PortLister = std::function<std::vector<std::string>()>;
// A lost device's port is present again and listened to anew. Called on the
// port watcher thread, never with the capture's mutex held.
using BackHandler = std::function<void(int64_t device)>;
// A port that appeared during the take became device `device`, after the
// existing ones. Called on the port watcher thread, never with the capture's
// mutex held, once the device is listened to (when it can be) and before any
// of its messages is handed on: what it sends meanwhile is handed on right
// after, in order.
using NewDeviceHandler = std::function<void(int64_t device, const std::string& name)>;

struct Options {
  // For a watcher of the capture's own.
  std::chrono::milliseconds PollInterval{500};
  // nullptr: the registry's default driver, which the program's main chose.
  midi::drivers::Driver* Driver = nullptr;
  // The program's port watcher, over Driver; nullptr: one of the capture's
  // own over Driver, polling every PollInterval where the driver tells
  // nothing.
  std::shared_ptr<midi::PortWatcher> Watcher = nullptr;
};

// Listens on a list of input ports at once for one take; the device index of
// a message is its port's position in that list. While it runs, it follows
// the port watcher's listings: it reports each port that has left,
// once per absence, listens again to a lost port that is back, and (with
// OnNewDevice set) listens to a port that appears as a device after the
// others. One capture serves any number of takes in turn.
class MultiCapture {
 public:
  // Not from within one of its own handlers.
  ~MultiCapture();
  MultiCapture(const MultiCapture&) = delete;
  MultiCapture& operator=(const MultiCapture&) = delete;

  // Opens every port of the list, or none: when one cannot be found or
  // listened to, the ports this call opened are stopped again and the error
  // is "find port \"NAME\": ..." or "listen on \"NAME\": ...". "capture already running"
  // while started.
  Status StartSnapshot(const std::vector<std::string>& ports);
  // Opens every port of the list that it can. Each one that cannot is logged
  // with its error text and reported once through the disconnect handler,
  // on the calling thread before this returns. The capture is started in any
  // case (so Stop ends it as usual); the error, the texts of all failed ports
  // joined by "; ", is returned only when the list is not empty and no port
  // could be opened. "capture already running" while started.
  Status StartAvailable(const std::vector<std::string>& ports);
  // Stops every listen (after which no message of them reaches the event
  // handler) and leaves the port watcher; a listing it is handling on
  // another thread is waited for. Does nothing when not started.
  void Stop();
  // Returns once the driver has delivered every message it held at the
  // call (a bounded wait; none on the driver's delivering thread), so a
  // Stop right after it loses nothing played before. Call without holding a
  // lock the event handler takes.
  void Drain();

  // Set before the first start. Without onNewDevice, ports that appear
  // during a take are left alone.
  void SetPortHandlers(BackHandler onBack, NewDeviceHandler onNewDevice);
  // Whether the next start's listens deliver system-exclusive messages.
  void SetSysEx(bool on);

  // When the running (or last) take's capture started: the zero of its
  // event timestamps. Any thread; takes no lock.
  std::chrono::steady_clock::time_point StartTime() const;
  // The frame the driver's system has reached, where it counts frames.
  std::optional<FrameStamp> FrameNow() const;

 private:
  struct Hold;

  MultiCapture(EventHandler onEvent, DisconnectHandler onDisconnect, Options options);
  friend std::unique_ptr<MultiCapture> New(EventHandler, DisconnectHandler, Options);

  Status start(const std::vector<std::string>& ports, bool tolerant);
  // A listing of the port watcher, for the take numbered `take`.
  void checkPorts(const midi::PortListing& listing, uint64_t take);
  // Listens to port as device; the caller holds mu_. With hold, the
  // device's messages wait in it until it is released.
  Result<midi::drivers::StopFunc> listenLocked(const midi::drivers::InPtr& port, int64_t device,
                                               std::shared_ptr<Hold> hold = nullptr);
  // Until the listens opened so far hear what their ports send; without mu_.
  void settle();
  // A driver's notice that the device's listen numbered `serial` has gone.
  void reportGone(int64_t device, uint64_t serial);

  const EventHandler onEvent_;
  const DisconnectHandler onDisconnect_;
  midi::drivers::Driver* const driver_;
  const std::shared_ptr<midi::PortWatcher> watcher_;
  BackHandler onBack_;  // set before the first start, read-only afterwards
  NewDeviceHandler onNewDevice_;

  std::atomic<int64_t> startNs_{0};  // StartTime since the clock's epoch
  std::mutex handling_;  // held while a listing is handled; taken before mu_

  std::mutex mu_;  // guards the fields below; held while a take's ports are found and opened
  bool started_ = false;
  bool sysex_ = false;
  uint64_t take_ = 0;  // counts starts, so a late notice of a past take is ignored
  std::vector<std::string> ports_;
  // Per device: its listen (empty while it has none) and the listen's
  // number, so a late notice of a listen already replaced is ignored.
  std::vector<midi::drivers::StopFunc> stopFuncs_;
  std::vector<uint64_t> serials_;
  uint64_t lastSerial_ = 0;
  // Every port name the take has met: a port that appears is one not in here.
  std::set<std::string> known_;
  std::set<int64_t> disconnected_;
  // When the take listed the ports itself: older listings are ignored.
  std::chrono::steady_clock::time_point listedAt_;
  midi::PortWatcher::Subscription watching_;
};

std::unique_ptr<MultiCapture> New(EventHandler onEvent, DisconnectHandler onDisconnect, Options options = {});

// The names of the input ports present now, in the system's order; empty
// when they cannot be enumerated (a line on standard error says why, once
// per new reason). nullptr: the registry's default driver.
std::vector<std::string> ListInPorts(midi::drivers::Driver* driver = nullptr);

}  // namespace veltro::capture
