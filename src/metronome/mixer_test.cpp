/*
 * Drives Mixer::Render directly on one thread and checks the samples and counters it produces.
 * bytesOf encodes ints as little-endian 16-bit samples, and render fills a buffer of stale values
 * so that any unwritten sample shows. Stream supplies consecutive LinearBufferTimes at 1000 frames
 * per second, so frame k is due at kEpoch + k ms. FrameCounted is a BufferTime whose clock
 * estimate is 100 frames off its frame counter.
 */
#include "metronome/mixer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace veltro::metronome {
namespace {

std::vector<std::uint8_t> bytesOf(const std::vector<int>& samples) {
  std::vector<std::uint8_t> out;
  for (const int s : samples) {
    // Going through int16 gives the two's-complement bits: -200 becomes 0xFF38, stored as 0x38 and
    // then 0xFF.
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::vector<int> render(Mixer& m, std::size_t n, const BufferTime* time = nullptr) {
  std::vector<std::int16_t> buf(n, 12345);  // stale content must be overwritten
  m.Render(buf, time);
  return {buf.begin(), buf.end()};
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 1,000 frames per second: frame k of the stream is due at kEpoch + k ms.
const Clock::time_point kEpoch = Clock::time_point(1000s);
Clock::time_point frameAt(std::int64_t frame) { return kEpoch + std::chrono::milliseconds(frame); }

// The buffers of a stream at 1,000 frames per second, rendered one after
// another from frame 0.
class Stream {
 public:
  explicit Stream(Mixer& m) : m_(m) {}
  std::vector<int> Next(std::size_t frames) {
    // Built for next_ before it advances, so each buffer begins exactly where the previous one
    // ended.
    const LinearBufferTime time(frameAt(next_), 1000.0);
    next_ += static_cast<std::int64_t>(frames);
    return render(m_, frames, &time);
  }

 private:
  Mixer& m_;
  std::int64_t next_ = 0;
};

TEST(Mixer, PlaysABufferToItsEndThenSilenceAndReleasesThePlayer) {
  Mixer m;
  const auto a = bytesOf({100, -200, 300, -400, 500});
  EXPECT_EQ(render(m, 3), (std::vector<int>{0, 0, 0}));
  ASSERT_TRUE(m.Play(a));
  EXPECT_EQ(render(m, 3), (std::vector<int>{100, -200, 300}));
  EXPECT_EQ(m.ActivePlayers(), 1u);
  // The last two samples are followed by silence, and the player is released within this same
  // Render.
  EXPECT_EQ(render(m, 4), (std::vector<int>{-400, 500, 0, 0}));
  EXPECT_EQ(m.ActivePlayers(), 0u);
  EXPECT_EQ(render(m, 2), (std::vector<int>{0, 0}));
}

TEST(Mixer, OverlappingPlayersAreSummedFromTheirOwnStart) {
  Mixer m;
  const auto a = bytesOf({1, 2, 3, 4, 5, 6});
  const auto b = bytesOf({10, 20, 30});
  ASSERT_TRUE(m.Play(a));
  EXPECT_EQ(render(m, 2), (std::vector<int>{1, 2}));
  ASSERT_TRUE(m.Play(b));
  ASSERT_TRUE(m.Play(b));  // the same buffer twice at once
  // Both copies of b start at offset 0 of this Render while a is at its third sample: 3+10+10 =
  // 23, 4+20+20 = 44, 5+30+30 = 65.
  EXPECT_EQ(render(m, 5), (std::vector<int>{23, 44, 65, 6, 0}));
  EXPECT_EQ(m.ActivePlayers(), 0u);
}

TEST(Mixer, SumsAreClippedToSixteenBitsNeverWrapped) {
  Mixer m;
  const auto loud = bytesOf({30000, -30000, 32767, -32768, 20000});
  const auto also = bytesOf({30000, -30000, 1, -1, -25000});
  ASSERT_TRUE(m.Play(loud));
  ASSERT_TRUE(m.Play(also));
  // 30000+30000 = 60000 clips to 32767, and 32767+1 clips likewise. 20000-25000 = -5000 is within
  // range and passes unchanged.
  EXPECT_EQ(render(m, 5), (std::vector<int>{32767, -32768, 32767, -32768, -5000}));
}

TEST(Mixer, PlayersLongerThanOneInternalChunkKeepTheirPlace) {
  Mixer m;
  std::vector<int> ramp(1000);
  for (int i = 0; i < 1000; ++i) ramp[i] = i - 500;
  const auto a = bytesOf(ramp);
  ASSERT_TRUE(m.Play(a));
  // 600 samples are mixed in chunks of 256, 256 and 88, so the player's position must carry across
  // chunks. The second render then gives 400 samples followed by 100 zeros.
  std::vector<int> got = render(m, 600);
  const std::vector<int> rest = render(m, 500);
  got.insert(got.end(), rest.begin(), rest.end());
  std::vector<int> want = ramp;
  want.resize(1100, 0);
  EXPECT_EQ(got, want);
}

TEST(Mixer, PlayersBeyondTheActiveSlotsWaitForReleasedOnes) {
  Mixer m;
  const auto one = bytesOf({1});
  for (std::size_t i = 0; i < Mixer::kMaxActive + 5; ++i) ASSERT_TRUE(m.Play(one));
  // Only kMaxActive players fit into slots, and they sum at the first sample. All of them finish
  // in this Render, so the 5 still queued are taken over in the next one.
  EXPECT_EQ(render(m, 2), (std::vector<int>{static_cast<int>(Mixer::kMaxActive), 0}));
  EXPECT_EQ(render(m, 2), (std::vector<int>{5, 0}));
  EXPECT_EQ(m.ActivePlayers(), 0u);
  EXPECT_EQ(m.PlayersStarted(), Mixer::kMaxActive + 5);
}

TEST(Mixer, AFullHandoverQueueRefusesInsteadOfWaiting) {
  Mixer m;
  const auto one = bytesOf({1});
  for (std::size_t i = 0; i < Mixer::kQueueCapacity; ++i) ASSERT_TRUE(m.Play(one));
  EXPECT_FALSE(m.Play(one));
  // One Render takes kMaxActive commands out of the ring, so there is room again.
  render(m, 1);
  EXPECT_TRUE(m.Play(one));
}

TEST(Mixer, ATrailingOddByteAndEmptyBuffersAddNothing) {
  Mixer m;
  std::vector<std::uint8_t> odd = bytesOf({7, 8});
  odd.push_back(0x7f);
  ASSERT_TRUE(m.Play(odd));
  ASSERT_TRUE(m.Play({}));
  // The 5 bytes give 2 samples; the empty buffer is never queued, so only one player starts.
  EXPECT_EQ(render(m, 3), (std::vector<int>{7, 8, 0}));
  EXPECT_EQ(m.PlayersStarted(), 1u);
}

TEST(Mixer, CountsTheBufferInWhichAPlayerStarts) {
  Mixer m;
  const auto a = bytesOf({1, 1});
  render(m, 4);
  render(m, 4);
  ASSERT_TRUE(m.Play(a));
  EXPECT_EQ(m.PlayersStarted(), 0u);
  render(m, 4);
  EXPECT_EQ(m.PlayersStarted(), 1u);
  // Renders 0 and 1 happened before the Play, so the player starts in Render 2.
  EXPECT_EQ(m.LastStartBuffer(), 2u);
  EXPECT_EQ(m.BuffersRendered(), 3u);
}

TEST(Mixer, AScheduledPlayerStartsOnTheSampleOfItsDueFrame) {
  const auto click = bytesOf({7, 8, 9});
  const struct {
    const char* what;
    std::int64_t dueFrame;
    std::vector<int> first, second;  // two buffers of 4 frames: 0-3 and 4-7
  } cases[] = {
      {"at the first frame of a buffer", 0, {7, 8, 9, 0}, {0, 0, 0, 0}},
      {"in the middle of a buffer", 2, {0, 0, 7, 8}, {9, 0, 0, 0}},
      {"at the last frame of a buffer", 3, {0, 0, 0, 7}, {8, 9, 0, 0}},
      {"in the next buffer", 5, {0, 0, 0, 0}, {0, 7, 8, 9}},
      {"after both buffers", 8, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Mixer m;
    Stream stream(m);
    ASSERT_TRUE(m.Play(click, frameAt(c.dueFrame)));
    EXPECT_EQ(stream.Next(4), c.first) << c.what;
    EXPECT_EQ(stream.Next(4), c.second) << c.what;
    EXPECT_EQ(m.LateStarts(), 0u) << c.what;
  }
}

TEST(Mixer, APlayerDueBeforeItsFirstBufferStartsAtOnceAndIsCountedLate) {
  Mixer m;
  Stream stream(m);
  const auto click = bytesOf({7, 8, 9});
  stream.Next(10);  // frames 0-9
  ASSERT_TRUE(m.Play(click, frameAt(4)));
  ASSERT_TRUE(m.Play(click, frameAt(8)));
  // The next buffer starts at frame 10, giving lateness of 6 and 2 frames. Both players start at
  // offset 0: 7+7, 8+8, 9+9.
  EXPECT_EQ(stream.Next(4), (std::vector<int>{14, 16, 18, 0}));
  EXPECT_EQ(m.LateStarts(), 2u);
  EXPECT_EQ(m.MaxLatenessFrames(), 6);
  EXPECT_EQ(m.PlayersStarted(), 2u);
}

// A buffer on a server's frame counter whose clock estimate has gone astray,
// as JACK's does after an xrun: 100 frames off.
class FrameCounted : public BufferTime {
 public:
  explicit FrameCounted(std::uint64_t first) : first_(first) {}
  std::int64_t FramesUntil(Clock::time_point t) const override {
    // Its clock mapping is 100 frames off: for frameAt(6) at first 1,000,004 this gives 6 -
    // 1,000,004 + 100, far negative, which would count as late.
    return (t - kEpoch) / 1ms - static_cast<std::int64_t>(first_) + 100;
  }
  std::optional<std::uint64_t> FirstFrame() const override { return first_; }

 private:
  std::uint64_t first_;
};

TEST(Mixer, APlayerOnAFrameFollowsTheFrameCounterAndIsDroppedOnceItsFrameHasPassed) {
  Mixer m;
  const auto click = bytesOf({7, 8, 9});
  ASSERT_TRUE(m.PlayOnFrame(click, frameAt(6), 1'000'006));
  ASSERT_TRUE(m.PlayOnFrame(click, frameAt(2), 1'000'002));  // its buffer went by before it came
  std::vector<std::int16_t> buf(4);
  const FrameCounted later(1'000'004);
  m.Render(buf, &later);
  // Placed by the frame counter rather than by FramesUntil: 1,000,006 - 1,000,004 = 2. The player
  // at 1,000,002 is at -2, so it is dropped and counted as skipped, not late.
  EXPECT_EQ(std::vector<int>(buf.begin(), buf.end()), (std::vector<int>{0, 0, 7, 8}));
  EXPECT_EQ(m.Skipped(), 1u);
  EXPECT_EQ(m.LateStarts(), 0u);
  EXPECT_EQ(m.PlayersStarted(), 1u);
}

TEST(Mixer, AScheduledPlayerWaitsWhileTheBufferTimeIsUnknown) {
  Mixer m;
  const auto click = bytesOf({7});
  ASSERT_TRUE(m.Play(click, frameAt(0)));
  EXPECT_EQ(render(m, 2), (std::vector<int>{0, 0}));
  // It was taken over into a slot but stays unplaced until a Render is given a BufferTime.
  EXPECT_EQ(m.ActivePlayers(), 1u);
  Stream stream(m);
  EXPECT_EQ(stream.Next(2), (std::vector<int>{7, 0}));
}

TEST(Mixer, ScheduledPlayersOverlapFromTheirOwnFrames) {
  Mixer m;
  Stream stream(m);
  const auto a = bytesOf({1, 2, 3, 4});
  const auto b = bytesOf({10, 20});
  ASSERT_TRUE(m.Play(a, frameAt(1)));
  ASSERT_TRUE(m.Play(b, frameAt(3)));
  EXPECT_EQ(stream.Next(3), (std::vector<int>{0, 1, 2}));
  // The second buffer covers frames 3-6: a continues with 3 and 4, while b starts at offset 0 with
  // 10 and 20, giving 13 and 24.
  EXPECT_EQ(stream.Next(4), (std::vector<int>{13, 24, 0, 0}));
}

TEST(Mixer, StereoStreamsPlaceAPlayerOnWholeFrames) {
  Mixer m(2);
  const auto click = bytesOf({1, -1, 2, -2});  // two frames, left and right
  const LinearBufferTime time(frameAt(0), 1000.0);
  ASSERT_TRUE(m.Play(click, frameAt(1)));
  // 8 samples make 4 stereo frames. Due frame 1 skips one whole frame, i.e. 2 samples.
  EXPECT_EQ(render(m, 8, &time), (std::vector<int>{0, 0, 1, -1, 2, -2, 0, 0}));
}

TEST(Mixer, ACancelledPlayerThatHasNotBegunNeverSounds) {
  Mixer m;
  Stream stream(m);
  const auto click = bytesOf({7, 8, 9});
  const auto other = bytesOf({1});
  ASSERT_TRUE(m.Play(click, frameAt(6)));
  ASSERT_TRUE(m.Play(other, frameAt(7)));
  EXPECT_EQ(stream.Next(4), (std::vector<int>{0, 0, 0, 0}));  // taken over, waiting
  ASSERT_TRUE(m.Cancel(frameAt(6)));
  // The cancellation is applied in takeOverQueued before placement, so only other, at frame 7
  // (offset 3 of frames 4-7), sounds.
  EXPECT_EQ(stream.Next(4), (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(stream.Next(4), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(m.Cancelled(), 1u);
  EXPECT_EQ(m.ActivePlayers(), 0u);
}

TEST(Mixer, ACancellationHandedOverWithItsPlayerStillStopsIt) {
  Mixer m;
  Stream stream(m);
  const auto click = bytesOf({7});
  ASSERT_TRUE(m.Play(click, frameAt(1)));
  ASSERT_TRUE(m.Cancel(frameAt(1)));
  // The player and its cancellation are taken over in one Render, in order, so the player is
  // removed before it can be placed.
  EXPECT_EQ(stream.Next(4), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(m.Cancelled(), 1u);
}

TEST(Mixer, ACancellationComesTooLateForAPlayerAlreadySounding) {
  Mixer m;
  Stream stream(m);
  const auto click = bytesOf({7, 8, 9, 10});
  ASSERT_TRUE(m.Play(click, frameAt(2)));
  EXPECT_EQ(stream.Next(3), (std::vector<int>{0, 0, 7}));
  ASSERT_TRUE(m.Cancel(frameAt(2)));
  // The player started at frame 2 in the previous buffer, so cancelWaiting passes it by and it
  // plays to its end.
  EXPECT_EQ(stream.Next(3), (std::vector<int>{8, 9, 10}));
  EXPECT_EQ(m.Cancelled(), 0u);
}

TEST(Mixer, ACancellationWaitsBehindPlayersWaitingForASlot) {
  Mixer m;
  Stream stream(m);
  const auto one = bytesOf({1});
  for (std::size_t i = 0; i < Mixer::kMaxActive; ++i) ASSERT_TRUE(m.Play(one, frameAt(100)));
  const auto click = bytesOf({5});
  ASSERT_TRUE(m.Play(click, frameAt(101)));  // no slot free until frame 100 has played
  ASSERT_TRUE(m.Cancel(frameAt(101)));
  std::vector<int> heard;
  // 28 buffers of 4 frames cover frames 0-111. In the Render at frame 100 the full slots still
  // block the click. After the 32 players finish, the next Render takes the click over and then
  // its cancellation, before placement could start the click late.
  for (int i = 0; i < 28; ++i) {
    const std::vector<int> b = stream.Next(4);
    heard.insert(heard.end(), b.begin(), b.end());
  }
  std::vector<int> want(112, 0);
  want[100] = static_cast<int>(Mixer::kMaxActive);
  EXPECT_EQ(heard, want);
  EXPECT_EQ(m.Cancelled(), 1u);
}

}  // namespace
}  // namespace veltro::metronome
