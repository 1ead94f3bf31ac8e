#include "metronome/stream_output.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace veltro::metronome {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Clock::time_point kT0(100s);

TEST(StreamPosition, PlacesEveryFrameFromTheDelayOfTheNextOneWritten) {
  // 1000 frames written; the next one is heard 50 ms after the reading.
  const StreamPosition p{.At = kT0, .Written = 1000, .Delay = 50ms, .Rate = 48000};
  struct Case {
    std::int64_t frame;
    Clock::duration heard;
  };
  for (const Case& c : std::vector<Case>{{1000, 50ms}, {1480, 60ms}, {520, 40ms}, {1024, 50500us}}) {
    EXPECT_EQ(HeardAt(p, c.frame) - kT0, c.heard) << c.frame;
    EXPECT_EQ(FrameHeardAt(p, kT0 + c.heard), c.frame) << c.frame;
  }
  // Between two frames, the nearer one.
  EXPECT_EQ(FrameHeardAt(p, kT0 + 50ms + 12us), 1001);
}

TEST(LatencyHold, IgnoresWobbleWithinItsToleranceAndFollowsRealChanges) {
  LatencyHold hold;
  const std::vector<std::chrono::nanoseconds> reported{100ms, 104ms, 93ms, 107ms, 120ms, 113ms, 60ms, 0ms};
  std::vector<std::chrono::nanoseconds> held;
  for (const auto r : reported) held.push_back(hold.Follow(r));
  EXPECT_EQ(held, (std::vector<std::chrono::nanoseconds>{100ms, 100ms, 100ms, 100ms, 120ms, 120ms, 60ms, 0ms}));
}

// A click of a single loud sample after silence, so its onset is its frame.
const std::vector<std::uint8_t> kClick{0x00, 0x10};

// Feeds a stream in 10 ms buffers of 480 frames at 48 kHz, buffer k written
// at kT0 + k * 10 ms with the delay the stream reports then, and returns the
// frames (counted from the stream's first) where clicks sounded.
std::vector<std::int64_t> onsets(StreamFeeder& feeder, Mixer& mixer,
                                 const std::vector<std::optional<std::chrono::nanoseconds>>& delays,
                                 const std::vector<Clock::time_point>& dues) {
  std::vector<std::int16_t> buffer(480);
  std::vector<std::int64_t> out;
  for (const auto due : dues) EXPECT_TRUE(mixer.Play(kClick, due));
  for (std::size_t k = 0; k < delays.size(); ++k) {
    const std::int64_t first = feeder.Written();
    feeder.Render(buffer, delays[k], kT0 + static_cast<int>(k) * 10ms);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (buffer[i] != 0) out.push_back(first + static_cast<std::int64_t>(i));
    }
  }
  return out;
}

TEST(StreamFeeder, AClickIsHeardTheHeldLatencyAfterItsDueInstant) {
  Mixer mixer;
  StreamFeeder feeder(mixer, 1, 48000);
  // Every buffer's first frame is heard 100 ms after it is written; the
  // newest frame of a buffer 110 ms after: that is the latency held.
  const std::vector<std::optional<std::chrono::nanoseconds>> delays(10, 100ms);
  const auto got = onsets(feeder, mixer, delays, {kT0 + 35ms, kT0 + 52500us});
  EXPECT_EQ(feeder.Latency(), 110ms);
  // Frame f is heard at kT0 + 100 ms + f / 48 kHz; the clicks at due + 110 ms.
  EXPECT_EQ(got, (std::vector<std::int64_t>{45 * 48, 62 * 48 + 24}));
  EXPECT_EQ(mixer.LateStarts(), 0u);
}

TEST(StreamFeeder, AWobblingDelayMovesNeitherTheLatencyNorWhenTheClickIsHeard) {
  Mixer mixer;
  StreamFeeder feeder(mixer, 1, 48000);
  // The device's pointer moves in steps: the delay read before each write
  // wobbles by a few ms, and the frames of each buffer lie where it says.
  const std::vector<std::optional<std::chrono::nanoseconds>> delays{100ms, 104ms, 97ms,  103ms, 100ms,
                                                                    96ms,  104ms, 100ms, 98ms,  102ms};
  const auto got = onsets(feeder, mixer, delays, {kT0 + 25ms, kT0 + 65ms});
  EXPECT_EQ(feeder.Latency(), 110ms);
  // Click one is heard at 25 + 110 = 135 ms: 2 ms into buffer 3 (written at
  // 30 ms, heard from 133 ms). Click two at 175 ms: 5 ms into buffer 7
  // (written at 70 ms, heard from 170 ms).
  EXPECT_EQ(got, (std::vector<std::int64_t>{3 * 480 + 2 * 48, 7 * 480 + 5 * 48}));
}

TEST(StreamFeeder, ClicksWaitForTheStreamsFirstTimingAndAreCountedLateWhenTheyMissedIt) {
  Mixer mixer;
  StreamFeeder feeder(mixer, 1, 48000);
  EXPECT_EQ(feeder.Latency(), 0ns);
  const auto got = onsets(feeder, mixer, {std::nullopt, std::nullopt, 20ms, 20ms, 20ms}, {kT0, kT0 + 30ms});
  // Buffer k is heard from 20 ms + k * 10 ms on, and the latency held is
  // 30 ms: the first click, to be heard at 30 ms, sounds at once in buffer 2;
  // the second, at 60 ms, starts buffer 4.
  EXPECT_EQ(feeder.Latency(), 30ms);
  EXPECT_EQ(got, (std::vector<std::int64_t>{2 * 480, 4 * 480}));
  EXPECT_EQ(mixer.LateStarts(), 1u);
}

}  // namespace
}  // namespace veltro::metronome
