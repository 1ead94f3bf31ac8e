#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/performance.hpp"
#include "midi/message.hpp"

namespace veltro::capture {

struct SplitterOptions {
  // A performance ends once no channel message has come for this long.
  std::chrono::nanoseconds Gap = std::chrono::seconds(30);
  // The wall time of a steady instant, for the performance's StartWall.
  // Unset: worked out from both clocks' readings when the performance begins.
  std::function<std::chrono::system_clock::time_point(std::chrono::steady_clock::time_point)> WallAt{};
  // A system-exclusive message begins and prolongs a performance as a
  // channel message does: it is recorded on purpose (a patch dump).
  bool SysExPlays = false;
};

// Cuts an endless stream from every port into performances for the always-on
// recorder. Only the performance in progress is held, so memory stays that of
// one performance however long it runs.
//
// A channel message begins a performance, or prolongs the one in progress;
// once none has come for Gap, and no note nor holding pedal is down on any
// port and channel, the performance is over: the next message fed, or Poll
// at a later instant, hands it to the handler. A performance handed over
// while something is held (Flush, a port gone) lets go of it at its last
// instant, so a file never ends with a note or a pedal down. Other messages are
// kept within a performance but neither begin nor prolong it, and those
// after its last channel message are left out; clock pulses and active
// sensing are dropped.
//
// Threads: every call may come from any thread (the MIDI input threads, a
// timer, a signal-watching thread) and takes the splitter's one mutex. Events
// are expected in time order; a few from several threads that cross by a
// little are kept in arrival order and none gets a time before the start.
class PerformanceSplitter {
 public:
  using Clock = std::chrono::steady_clock;
  using PortIndex = uint32_t;
  // Called on the thread whose Feed, Poll or Flush finished the performance,
  // with the splitter's mutex released (it may call the splitter again). The
  // performance is never empty.
  using Handler = std::function<void(Performance)>;

  explicit PerformanceSplitter(Handler onPerformance, SplitterOptions options = {});
  PerformanceSplitter(const PerformanceSplitter&) = delete;
  PerformanceSplitter& operator=(const PerformanceSplitter&) = delete;

  // The stable index of a port name, registered on first sight; a port that
  // appears later comes after the others in every performance.
  PortIndex Port(std::string_view name);

  // An index not given out by Port is ignored.
  void Feed(PortIndex port, Clock::time_point at, const midi::Message& message);
  // Hands over the performance in progress if its gap has passed by now.
  void Poll(Clock::time_point now);
  // Hands over the performance in progress, gap or not (at SIGINT/SIGTERM).
  void Flush();
  // The port has gone at `at`: what it held is let go then, since its
  // note-offs will never come.
  void PortGone(PortIndex port, Clock::time_point at);

  // Whether a performance is in progress.
  bool Active() const;
  // When Poll should next be called: the instant the performance in
  // progress ends unless played on; none while nothing is in progress or
  // something is held (its release is a channel message, which sets one).
  std::optional<Clock::time_point> Deadline() const;

 private:
  std::optional<Performance> endIfOverLocked(Clock::time_point now);
  Performance takeLocked();
  bool heldLocked() const;
  void deliver(std::optional<Performance> p) const;

  const Handler onPerformance_;
  const SplitterOptions options_;

  mutable std::mutex mu_;
  std::vector<std::string> names_;
  bool active_ = false;
  Clock::time_point start_{};
  std::chrono::system_clock::time_point startWall_{};
  Clock::time_point lastChannel_{};
  // Indexed by port; emptied (capacity and all) when a performance is handed over.
  std::vector<std::vector<model::RecordedEvent>> tracks_;
  // Indexed by port, like tracks_.
  std::vector<HeldSound> held_;
};

}  // namespace veltro::capture
