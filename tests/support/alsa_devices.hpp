#pragma once

// The guest's MIDI devices, driven by the test: the snd-virmidi card's raw
// devices (a keyboard as the sequencer sees it), the driver unbound and bound
// again (a keyboard unplugged and plugged back in), and a sequencer client of
// the test's own that comes and goes. Only for a test run inside the guest
// (tests/guest/run-in-guest), which owns the machine's sound drivers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltro::testing {

// True inside the guest; tests that unbind drivers skip elsewhere.
bool InGuest();

// Unplugs (false) or plugs back (true) the whole virmidi card through its
// driver's sysfs unbind and bind; empty or what failed.
std::string PlugVirmidi(bool plugged);
// Plugs the card back when a test left it out, for the next test; empty or
// what failed.
std::string RestoreVirmidi();

// One writer for the whole test, holding the virmidi card's raw devices open
// as a keyboard's driver would, so that every message of a take goes through
// the same open device at the instant planned for it.
class RawWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // The card's raw devices opened for writing; nullptr when one cannot be.
  static std::unique_ptr<RawWriter> Open(int devices = 4);
  ~RawWriter();
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  // After the card came back: its devices are new ones. False when one
  // cannot be opened.
  bool Reopen();

  struct Write {
    int device;
    Clock::duration at;  // after the play's start
    std::vector<uint8_t> bytes;
  };
  struct Written {
    Clock::time_point before, after;  // around the write() that handed it over
    bool ok = false;
  };
  // Writes each message at start + at, in the plan's order; returns once
  // every one is written.
  std::vector<Written> Play(const std::vector<Write>& plan, Clock::time_point start);

 private:
  RawWriter() = default;
  std::vector<int> fds_;
};

// A sequencer client of the test's own with one output port, as a software
// instrument or a keyboard's user-space driver has; it leaves the sequencer
// when destroyed.
class SeqSender {
 public:
  static std::unique_ptr<SeqSender> Open(const std::string& client, const std::string& port);
  ~SeqSender();
  SeqSender(const SeqSender&) = delete;
  SeqSender& operator=(const SeqSender&) = delete;

  // The bytes of one message, delivered to the port's subscribers at once.
  bool Send(const std::vector<uint8_t>& bytes);
  // The client number the sequencer gave it: the lowest one free.
  int Client() const;

 private:
  SeqSender() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltro::testing
