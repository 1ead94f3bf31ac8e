#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace midi::drivers::alsaseq {

// Maps a sequencer queue's real time onto the steady clock.
//
// The kernel keeps a queue's time as the time at its timer's last tick plus
// the monotonic time since that tick ran. Ticks add their nominal period,
// but each runs a little late, so the queue's time falls behind the
// monotonic clock by the lateness of the last tick, anew at every tick:
// microseconds on a quiet machine, up to a millisecond or more on a busy or
// emulated one. The offset (steady minus queue) is taken as the median of
// the readings of the last second: a stamp is then off by how much its
// tick's lateness differs from the usual one, never by a single reading
// taken after an unusually late (or timely) tick. On a busy machine the
// usual lateness itself moves (an emulated guest's queue ran 9 ms ahead for
// seconds, with spikes of 40 ms behind), so the window is short and the
// reading thread adds readings while it listens even when nothing is
// played. Not thread-safe.
class QueueClock {
 public:
  using Clock = std::chrono::steady_clock;

  // A reading of the queue's time taken between two steady instants.
  void Add(uint64_t queueNs, Clock::time_point before, Clock::time_point after);
  bool Ready() const { return !readings_.empty(); }
  Clock::time_point ToSteady(uint64_t queueNs) const;

 private:
  struct Reading {
    int64_t steadyNs;
    int64_t offsetNs;  // steady minus queue
  };
  std::deque<Reading> readings_;  // those of the window, oldest first
  int64_t offsetNs_ = 0;          // their median
};

}  // namespace midi::drivers::alsaseq
