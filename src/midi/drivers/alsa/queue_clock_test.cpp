#include "midi/drivers/alsa/queue_clock.hpp"

#include <gtest/gtest.h>

namespace midi::drivers::alsaseq {
namespace {

using namespace std::chrono_literals;
using Clock = QueueClock::Clock;

// The queue started at steady instant `zero`; a reading after a tick that ran
// `late` shows the queue behind by that much.
struct Queue {
  Clock::time_point zero = Clock::time_point(100s);
  uint64_t at(Clock::time_point t, std::chrono::nanoseconds late = 0ns) const {
    return static_cast<uint64_t>((t - zero - late).count());
  }
};

TEST(QueueClock, OneTickThatRanUnusuallyLateOrTimelyDoesNotMoveTheMapping) {
  Queue q;
  QueueClock clock;
  // Readings taken 20 µs wide, behind by each last tick's lateness: usually
  // 300 µs, once on time and, last, 3 ms.
  const std::chrono::nanoseconds lateness[] = {300us, 300us, 0us, 300us, 3ms};
  Clock::time_point t = q.zero + 1s;
  for (auto late : lateness) {
    clock.Add(q.at(t + 10us, late), t, t + 20us);
    t += 250ms;
  }
  // A stamp after a usual tick maps to the steady instant it stands for.
  const Clock::time_point when = q.zero + 3s + 123us;
  EXPECT_EQ(clock.ToSteady(q.at(when, 300us)), when);
}

TEST(QueueClock, FollowsARelationThatMovedWithinASecond) {
  Queue q;
  QueueClock clock;
  // Eight quiet seconds of readings ten times a second, then the machine
  // gets busy and the queue's ticks leave it 9 ms ahead (as measured in an
  // emulated guest with busy CPUs) for 600 ms of readings.
  Clock::time_point t = q.zero + 1s;
  for (int i = 0; i < 80; ++i, t += 100ms) clock.Add(q.at(t), t, t);
  for (int i = 0; i < 6; ++i, t += 100ms) clock.Add(q.at(t, -9ms), t, t);
  EXPECT_EQ(clock.ToSteady(q.at(t, -9ms)), t);
}

}  // namespace
}  // namespace midi::drivers::alsaseq
