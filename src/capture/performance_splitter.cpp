/*
 * Cuts a continuous multi-port MIDI stream into separate performances. Feed stamps each kept
 * message with its offset from the performance's start and appends it to its port's track, and the
 * port's HeldSound follows the channel messages. Feed and Poll both end the performance once Gap
 * has passed since the last playing message with nothing held. takeLocked then builds the result,
 * and it reaches the handler only after mu_ is released, so the handler may call back in.
 */
#include "capture/performance_splitter.hpp"

#include <algorithm>

namespace veltro::capture {

PerformanceSplitter::PerformanceSplitter(Handler onPerformance, SplitterOptions options)
    : onPerformance_(std::move(onPerformance)), options_(std::move(options)) {}

// A linear search, so a name keeps its first index. A new name grows names_, tracks_ and held_
// together, which keeps them the same length for the index checks in Feed and PortGone.
PerformanceSplitter::PortIndex PerformanceSplitter::Port(std::string_view name) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<PortIndex>(i);
  }
  names_.emplace_back(name);
  tracks_.emplace_back();
  held_.emplace_back();
  return static_cast<PortIndex>(names_.size() - 1);
}

// end is the offset of the last playing message. Tracks are in arrival order, so popping from the
// back removes only the non-playing messages after it. Whatever is still held is then let go at
// end: a note-on at 0 s that is flushed at once gets its release at 0 s.
Performance PerformanceSplitter::takeLocked() {
  Performance p;
  p.Start = start_;
  p.StartWall = startWall_;
  const auto end = std::max<std::chrono::nanoseconds>(lastChannel_ - start_, std::chrono::nanoseconds(0));
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    auto& t = tracks_[i];
    while (!t.empty() && t.back().Timestamp > end) t.pop_back();
    for (midi::Message& m : held_[i].Release()) t.push_back({end, std::move(m)});
    if (t.empty()) {
      // Swapping with an empty vector frees the capacity as well, so memory stays that of one
      // performance.
      std::vector<model::RecordedEvent>().swap(t);
      continue;
    }
    p.Devices.push_back(names_[i]);
    p.Tracks.push_back(std::move(t));
    t = {};
  }
  active_ = false;
  return p;
}

bool PerformanceSplitter::heldLocked() const {
  return std::ranges::any_of(held_, [](const HeldSound& h) { return h.Any(); });
}

// A gap of exactly Gap ends the performance. With the last playing message at 1 s, Gap 30 s and
// now 31 s, the difference is 30 s, which is not less than Gap.
std::optional<Performance> PerformanceSplitter::endIfOverLocked(Clock::time_point now) {
  if (!active_ || now - lastChannel_ < options_.Gap || heldLocked()) return std::nullopt;
  return takeLocked();
}

void PerformanceSplitter::deliver(std::optional<Performance> p) const {
  if (p && onPerformance_) onPerformance_(std::move(*p));
}

void PerformanceSplitter::Feed(PortIndex port, Clock::time_point at, const midi::Message& message) {
  std::optional<Performance> finished;
  {
    std::lock_guard lock(mu_);
    if (port >= names_.size()) return;
    // The old performance is closed before this message is looked at, so a message after the gap
    // begins a new performance instead of prolonging the old one.
    finished = endIfOverLocked(at);
    if (!message.empty() && !IsPulse(message)) {
      const bool channel = IsChannelMessage(message);
      const bool plays = channel || (options_.SysExPlays && message[0] == 0xF0);
      if (plays && !active_) {
        active_ = true;
        start_ = at;
        lastChannel_ = at;
        startWall_ = options_.WallAt
                         ? options_.WallAt(at)
                         : std::chrono::system_clock::now() -
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - at);
      }
      if (active_) {
        // max keeps lastChannel_ from moving back when threads deliver slightly out of order.
        // Before a performance begins, non-playing messages are not kept at all.
        if (plays) lastChannel_ = std::max(lastChannel_, at);
        if (channel) held_[port].Follow(message);
        tracks_[port].push_back(
            {std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(at - start_, Clock::duration::zero())),
             message});
      }
    }
  }
  deliver(std::move(finished));
}

void PerformanceSplitter::Poll(Clock::time_point now) {
  std::optional<Performance> finished;
  {
    std::lock_guard lock(mu_);
    finished = endIfOverLocked(now);
  }
  deliver(std::move(finished));
}

void PerformanceSplitter::Flush() {
  std::optional<Performance> finished;
  {
    std::lock_guard lock(mu_);
    if (active_) finished = takeLocked();
  }
  deliver(std::move(finished));
}

void PerformanceSplitter::PortGone(PortIndex port, Clock::time_point at) {
  std::lock_guard lock(mu_);
  if (!active_ || port >= names_.size() || !held_[port].Any()) return;
  lastChannel_ = std::max(lastChannel_, at);
  const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(lastChannel_ - start_);
  for (midi::Message& m : held_[port].Release()) tracks_[port].push_back({t, std::move(m)});
}

bool PerformanceSplitter::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

std::optional<PerformanceSplitter::Clock::time_point> PerformanceSplitter::Deadline() const {
  std::lock_guard lock(mu_);
  if (!active_ || heldLocked()) return std::nullopt;
  return lastChannel_ + std::chrono::duration_cast<Clock::duration>(options_.Gap);
}

}  // namespace veltro::capture
