#include "core/frame_clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace veltro {
namespace {

// A server's cycles as a test lays them out: true starts at a steady period
// (a sound card a little off its nominal rate if drift is given), wake-ups
// late by up to maxLateUs now and then by up to bigLateUs, and, at cycle
// stallAt, a stall: the frame count stands still for stallUs while the
// clock runs on, as the dummy driver's does across an xrun.
struct Case {
  std::string name;
  double rate;
  uint32_t period;
  double driftPpm = 0;
  double maxLateUs = 0;
  double bigLateUs = 0;
  int stallAt = -1;
  double stallUs = 0;
  uint32_t firstFrame = 0;
};

TEST(FrameClock, EveryCycleIsPlacedWithinAFewMicrosecondsOfItsTrueStartWhateverTheWakeUps) {
  const Case cases[] = {
      {"punctual wake-ups", 44100, 256},
      {"jittery wake-ups", 48000, 256, 0, 300},
      {"a long period, some wake-ups late by most of it", 44100, 1024, 0, 200, 15000},
      {"lone wake-ups late by several periods", 48000, 128, 0, 100, 9000},
      {"a card 80 ppm slow", 48000, 128, -80, 100},
      {"a card 80 ppm fast", 48000, 128, 80, 100},
      {"an 80 ms stall", 44100, 256, 0, 300, 0, 500, 80000},
      {"a stall right away", 48000, 64, 0, 50, 0, 1, 30000},
      {"frame numbers that wrap", 44100, 512, 0, 300, 0, 700, 50000, 0xFFFF0000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> late(0, c.maxLateUs), big(0, c.bigLateUs);
    std::bernoulli_distribution rare(0.02);
    FrameClock clock(c.rate);
    const double periodUs = c.period * 1e6 / c.rate * (1 - c.driftPpm * 1e-6);
    double trueStart = 1e9;
    double worst = 0;
    int worstAt = -1;
    uint32_t frame = c.firstFrame;
    for (int n = 0; n < 3000; ++n, frame += c.period, trueStart += periodUs) {
      if (n == c.stallAt) trueStart += c.stallUs;
      const double woke = trueStart + (rare(rng) ? big(rng) : late(rng));
      const auto at = static_cast<double>(clock.Cycle(frame, c.period, static_cast<uint64_t>(std::llround(woke))));
      // Judged once the estimate has seen a punctual enough wake-up: a few
      // cycles after the start and after the stall.
      const bool settling = n < 50 || (c.stallAt >= 0 && n >= c.stallAt && n < c.stallAt + 50);
      if (!settling && std::abs(at - trueStart) > worst) {
        worst = std::abs(at - trueStart);
        worstAt = n;
      }
    }
    EXPECT_LE(worst, 100.0) << "worst at cycle " << worstAt;
    EXPECT_EQ(clock.Restarts(), c.stallAt >= 0 ? 2u : 1u);
  }
}

// JACK sets its estimate to the wake-up itself on an xrun: the two agreeing
// far from our line starts afresh in that very cycle, while a lone late
// wake-up JACK does not follow moves nothing.
TEST(FrameClock, AWakeUpTheServerAgreesWithIsANewStartAtOnceALoneLateOneIsNot) {
  const struct {
    const char* name;
    uint64_t server;  // JACK's estimate for the late cycle: 0 unknown
    uint64_t want;
  } rows[] = {
      {"server restarted with it", 1'030'000, 1'030'000},
      {"server kept its line", 1'011'610, 1'011'618},  // its line, moved by a few microseconds
      {"server unknown", 0, 1'011'618},
  };
  for (const auto& r : rows) {
    FrameClock clock(44100);
    clock.Cycle(0, 256, 1'000'000);
    clock.Cycle(256, 256, 1'005'805);
    EXPECT_EQ(clock.Cycle(512, 256, 1'030'000, r.server), r.want) << r.name;
  }
}

TEST(FrameClock, AFrameInsideOrAroundTheCycleIsTimedAtTheNominalRateAndBack) {
  FrameClock clock(48000);
  ASSERT_EQ(clock.Cycle(0xFFFFFF00u, 256, 2'000'000), 2'000'000u);
  const struct {
    uint32_t frame;
    uint64_t us;
  } rows[] = {
      {0xFFFFFF00u, 2'000'000},       // the cycle's first frame
      {0xFFFFFF00u + 48, 2'001'000},  // 48 frames: 1 ms
      {0x00000100u, 2'010'667},       // past the wrap: 512 frames
      {0xFFFFFF00u - 4800, 1'900'000},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(clock.TimeOf(r.frame), r.us) << r.frame;
    EXPECT_EQ(clock.FrameAt(r.us), r.frame) << r.us;
  }
}

}  // namespace
}  // namespace veltro
