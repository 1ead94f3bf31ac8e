#include "midi/drivers/alsa/queue_clock.hpp"

#include <algorithm>
#include <vector>

namespace midi::drivers::alsaseq {
namespace {

// Long enough to hold several readings after timely ticks, short enough to
// follow the queue when a busy machine moves its relation to the clock.
constexpr int64_t kWindowNs = 1'000'000'000;
constexpr std::size_t kMaxReadings = 257;

int64_t nanosOf(QueueClock::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void QueueClock::Add(uint64_t queueNs, Clock::time_point before, Clock::time_point after) {
  const int64_t mid = nanosOf(before) + (nanosOf(after) - nanosOf(before)) / 2;
  readings_.push_back({mid, mid - static_cast<int64_t>(queueNs)});
  while (readings_.size() > kMaxReadings || (readings_.size() > 1 && mid - readings_.front().steadyNs > kWindowNs)) {
    readings_.pop_front();
  }
  std::vector<int64_t> offsets;
  offsets.reserve(readings_.size());
  for (const Reading& r : readings_) offsets.push_back(r.offsetNs);
  auto middle = offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2);
  std::nth_element(offsets.begin(), middle, offsets.end());
  offsetNs_ = *middle;
}

QueueClock::Clock::time_point QueueClock::ToSteady(uint64_t queueNs) const {
  return Clock::time_point(std::chrono::nanoseconds(static_cast<int64_t>(queueNs) + offsetNs_));
}

}  // namespace midi::drivers::alsaseq
