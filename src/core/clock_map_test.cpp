#include "core/clock_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

namespace veltro {
namespace {

using std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// Two fake clocks: "true" time advances in steps the test chooses; the
// foreign clock counts microseconds from its own base at its own rate, and
// a reading of it can land anywhere between the two steady readings around
// it (the reader may be pre-empted in between).
struct FakeClocks {
  int64_t trueNs = 5'000'000'000;
  int64_t foreignBaseUs = 200'000;  // the foreign clock started 0.2 s apart
  double foreignPerTrue = 1.0;      // rate of the foreign clock
  std::mt19937 rng{7};
  int64_t maxPreemptNs = 0;

  uint64_t foreignAt(int64_t ns) const {
    return static_cast<uint64_t>(foreignBaseUs + std::llround(static_cast<double>(ns) * foreignPerTrue / 1000.0));
  }
  SteadyTime steadyAt(int64_t ns) const { return SteadyTime(nanoseconds(ns)); }

  ClockMap Map() {
    return ClockMap(
        [this] {
          // Most readings are quick; now and then the reader is pre-empted.
          std::uniform_int_distribution<int64_t> quick(0, 500), slow(0, maxPreemptNs);
          trueNs += std::bernoulli_distribution(0.3)(rng) ? slow(rng) : quick(rng);
          return foreignAt(trueNs);
        },
        [this] {
          trueNs += 300;
          return steadyAt(trueNs);
        });
  }
};

int64_t errorNs(const FakeClocks& c, const ClockMap& m, int64_t atTrueNs) {
  return (m.ToSteady(c.foreignAt(atTrueNs)) - c.steadyAt(atTrueNs)).count();
}

TEST(ClockMap, IsNotReadyUntilCalibratedThenMapsBothWaysAcrossAnOffset) {
  FakeClocks clocks;
  ClockMap map = clocks.Map();
  EXPECT_FALSE(map.Ready());
  map.Calibrate();
  ASSERT_TRUE(map.Ready());
  const int64_t at = clocks.trueNs + 123'456'789;
  EXPECT_LE(std::abs(errorNs(clocks, map, at)), 2'000);
  const uint64_t foreign = map.ToForeign(clocks.steadyAt(at));
  EXPECT_LE(std::llabs(static_cast<long long>(foreign) - static_cast<long long>(clocks.foreignAt(at))), 2);
}

TEST(ClockMap, FollowsADriftingClockOverALongTakeDespitePreemptedReadings) {
  FakeClocks clocks;
  clocks.foreignPerTrue = 1.0 + 20e-6;  // 20 ppm: more than a real pair of clocks drift
  clocks.maxPreemptNs = 2'000'000;      // some readings delayed by up to 2 ms
  ClockMap map = clocks.Map();
  int64_t worst = 0;
  for (int second = 0; second < 600; ++second) {
    map.Calibrate();
    clocks.trueNs += 1'000'000'000;
    // Half a second after the last calibration, as a callback would convert.
    worst = std::max(worst, std::abs(errorNs(clocks, map, clocks.trueNs - 500'000'000)));
  }
  // Ten minutes at 20 ppm would be 12 ms off without the rate fit.
  EXPECT_LT(worst, 20'000) << "worst error " << worst << " ns";
  EXPECT_NEAR(map.NanosPerForeignMicro(), 1000.0 / clocks.foreignPerTrue, 0.01);
}

TEST(ClockMap, KeepsItsRateWhenTheForeignClockJumps) {
  FakeClocks clocks;
  ClockMap map = clocks.Map();
  for (int i = 0; i < 5; ++i) {
    map.Calibrate();
    clocks.trueNs += 1'000'000'000;
  }
  clocks.foreignBaseUs += 3'000'000;  // a server restart: the clock starts elsewhere
  map.Calibrate();
  EXPECT_NEAR(map.NanosPerForeignMicro(), 1000.0, 0.01);
  EXPECT_LE(std::abs(errorNs(clocks, map, clocks.trueNs)), 2'000);
}

}  // namespace
}  // namespace veltro
