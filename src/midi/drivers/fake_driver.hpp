#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "midi/drivers/driver.hpp"
#include "midi/drivers/watches.hpp"

namespace midi::drivers::fake {

// An in-memory MIDI input driver for tests: a port list that the test edits,
// and bytes that the test pushes, delivered on the pushing thread through the
// same Reader a real listen uses. Like RtMidi, a port object opens by its
// number, so after the list changes it connects to whatever is at that
// position now. The driver must outlive every port object and stop function
// it hands out. Thread-safe.
class Driver : public drivers::Driver {
 public:
  explicit Driver(std::string name = "fakedrv") : name_(std::move(name)) {}
  ~Driver() override;

  std::string String() const override { return name_; }
  veltro::Result<std::vector<InPtr>> Ins() override;
  // Fails until TellChanges: by default the driver is polled, like RtMidi.
  veltro::Result<UnwatchFunc> Watch(ChangeFunc onChange) override;

  // From now on Watch works, and every change of the port list below tells
  // the watches once it is made, on the calling thread.
  void TellChanges();
  // Tells the watches that the list may have changed, whether it did or not.
  void Notify();

  // The port list, in the system's order.
  void AddPort(const std::string& name);
  // Unplugs the first port of that name: it leaves the list, and its listens
  // receive nothing more (they stay until stopped).
  void RemovePort(const std::string& name);
  void SetPorts(std::vector<std::string> names);
  std::vector<std::string> Ports() const;

  // Feeds bytes, as one message of the driver received at `at` (now when
  // not given), to every listen connected to the named port while it is in
  // the list, on the calling thread; returns once they have been delivered.
  // Returns the number of listens that got them.
  int Push(const std::string& port, std::vector<uint8_t> bytes,
           std::optional<std::chrono::steady_clock::time_point> at = std::nullopt);
  // The input latency the named port's messages carry from now on.
  void SetInputLatency(const std::string& port, std::chrono::nanoseconds latency);
  // Tells every listen on the named port that it has gone (ListenConfig's
  // OnGone), on the calling thread, as a driver with port notices would.
  // The port list is left as it is.
  void Gone(const std::string& port);

  // Enumeration fails with this text; an empty text lets it work again.
  void FailEnumeration(std::string error);
  // Opening the named port fails with "can't open MIDI in port N (name):
  // <error>"; an empty text lets it open again.
  void FailOpen(const std::string& port, std::string error);
  // Called at the start of every open with the port's name, on the opening
  // thread, without the driver's lock: tests use it to block or to change the
  // port list at that moment.
  void SetOpenHook(std::function<void(const std::string& port)> hook);
  // Called once a listen of the named port is in place and before Listen
  // returns, on the listening thread, without the driver's lock: tests use
  // it to deliver a message the moment a listen opens.
  void SetListenHook(std::function<void(const std::string& port)> hook);

  // Port objects now open on the named device (FindInPort's probe included).
  int OpenCount(const std::string& port) const;
  // Listens now running on the named device.
  int ListenCount(const std::string& port) const;
  int EnumerationCount() const;
  // Wait up to limit, woken by the driver's own changes: until a listen of
  // port runs, and until the ports have been listed count times in all.
  bool WaitListening(const std::string& port, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitEnumerations(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Port;
  struct Listening;
  friend class Port;

  std::string name_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;  // a listen began or ended, or the ports were listed
  std::vector<std::string> ports_;
  std::string enumerationError_;
  std::map<std::string, std::string> openErrors_;
  std::function<void(const std::string&)> openHook_;
  std::function<void(const std::string&)> listenHook_;
  bool tellsChanges_ = false;
  std::map<std::string, int> open_;
  std::map<std::string, std::chrono::nanoseconds> latency_;
  std::vector<std::shared_ptr<Listening>> listens_;
  int enumerations_ = 0;
  Watches watches_;
};

}  // namespace midi::drivers::fake
