#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "midi/drivers/alsa/events.hpp"
#include "midi/drivers/driver.hpp"

namespace midi::drivers::alsaseq {

// MIDI input straight from the ALSA sequencer: one sequencer client for the
// whole program with one input port, to which every source listened to is
// subscribed. Ports are named "client:port" as users know them (PortNames)
// and opened by their address, checked against the name first.
//
// The kernel stamps each event on the client's real-time queue the moment it
// enters the sequencer; the queue's time is mapped onto the steady clock
// (QueueClock, from readings of the queue's time taken as events come), so a
// stamp never depends on when a thread woke. The queue runs on the
// high-resolution timer where the kernel has one, whose ticks run late by
// less than the system timer's. A thread of
// the driver's own reads the events, decodes them, delivers them through each
// listen's Reader, and follows the sequencer's announcements: a source that
// leaves ends its listens' OnGone, and every change of the port list reaches
// the watches. All methods may be called from any thread.
class Driver : public drivers::Driver {
 public:
  // Opens the sequencer as a client of that name; fails where there is no
  // sequencer (no /dev/snd/seq). libasound's own messages are silenced for
  // the whole process.
  static veltro::Result<std::unique_ptr<Driver>> Open(const std::string& clientName);
  ~Driver() override;

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  std::string String() const override { return "alsaseq"; }
  // Every port of another client that can be read and subscribed to, in the
  // sequencer's order (by client, then port number).
  veltro::Result<std::vector<InPtr>> Ins() override;
  // Told on the driver's thread when a client or port comes, goes or
  // changes; a burst comes as one call.
  veltro::Result<UnwatchFunc> Watch(ChangeFunc onChange) override;
  // A subscription carries events from the moment it is made: nothing to
  // wait for.
  // Until the reading thread has delivered every event the kernel held for
  // the client at the call.
  void Drain() override;

  // The sequencer client's number and its input port's.
  Addr Own() const;
  // Times the kernel dropped events because the reading thread fell behind.
  uint64_t Overflows() const;

  struct Impl;

 private:
  explicit Driver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A port of the sequencer as one listing saw it.
class Port : public In {
 public:
  // Where it is on the sequencer now; a port that leaves and comes back may
  // have another address under the same name.
  virtual Addr Address() const = 0;
};

}  // namespace midi::drivers::alsaseq
