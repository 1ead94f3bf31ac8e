#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "midi/drivers/driver.hpp"

namespace midi::drivers::jackdrv {

// MIDI input straight from a JACK server: one JACK client for the whole
// program, one input port of it per port listened to, connected to the
// source. Ports are named as JACK names them ("client:port").
//
// Each event is stamped with its own frame (the cycle's first frame plus the
// event's offset, unwrapped to 64 bits), which a take counts on; that frame
// mapped through JACK's clock onto the steady clock, only for display; and
// the source port's capture latency. The real-time thread only
// copies events into a ring; a thread of the driver's own reassembles and
// delivers them, calibrates the clock mapping, and tells listens that their
// source has gone (JACK's registration notices) or that the server has, and
// watches that the port list has changed.
//
// Once the server has gone its client is closed at once, before a client
// of a server started again can open in the process, and never touched
// again: listens stop without unregistering anything, and enumeration fails;
// a driver opened afterwards reaches a server started again. All methods may
// be called from any thread.
class Driver : public drivers::Driver {
 public:
  // Connects to the running server (JACK_DEFAULT_SERVER's, else the default
  // one) as a client named clientName, or a variant JACK picks when the name
  // is taken; never starts a server. libjack's own messages are silenced for
  // the whole process.
  static veltro::Result<std::unique_ptr<Driver>> Open(const std::string& clientName);
  ~Driver() override;

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  std::string String() const override { return "jack"; }
  // Every MIDI output port of the graph, in JACK's order.
  veltro::Result<std::vector<InPtr>> Ins() override;
  // Told on the driver's own thread when a MIDI source port appears, a port
  // or client goes, or the server does; a burst comes as few calls.
  veltro::Result<UnwatchFunc> Watch(ChangeFunc onChange) override;

  // Until the real-time thread has seen every new listen's connection in
  // the graph it runs, so a message written in any later cycle reaches it.
  void Settle() override;
  // Until a cycle has run since the call and the drain thread has delivered
  // everything the cycles wrote.
  void Drain() override;
  // The first frame of the latest cycle any JACK client of this process ran.
  std::optional<veltro::FrameStamp> FrameNow() const override;

  // False once the server has shut down or died.
  bool Alive() const override;
  // Events the real-time thread dropped because the ring was full.
  uint64_t Overflows() const;
  // Times the server went on without calling this client (it was late, or
  // a busy non-realtime server left it out), each a run of one cycle or
  // more: their events never reached it.
  uint64_t MissedCycles() const;
  // Buffers not read because, right after missed cycles, they held what
  // the port's previous read held: an earlier cycle handed again.
  uint64_t Rereads() const;
  // System-exclusive messages dropped because part of them was lost (a
  // missed cycle, a full ring) rather than stored with a hole.
  uint64_t CutDumps() const;
  // For tests of a machine that keeps this client from running: the
  // real-time thread stops at the end of its next cycle until the returned
  // function is called (or kHoldLimit has passed), and the server goes on
  // without it. Returns once it has stopped; nullptr when no cycle came.
  std::function<void()> HoldCycle();
  static constexpr std::chrono::seconds kHoldLimit{2};
  // The JACK client's name as the server knows it.
  std::string ClientName() const;

  struct Impl;

 private:
  explicit Driver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace midi::drivers::jackdrv
