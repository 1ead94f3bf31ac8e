#include "metronome/mixer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace veltro::metronome {
namespace {

std::vector<std::uint8_t> bytesOf(const std::vector<int>& samples) {
  std::vector<std::uint8_t> out;
  for (const int s : samples) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::vector<int> render(Mixer& m, std::size_t n) {
  std::vector<std::int16_t> buf(n, 12345);  // stale content must be overwritten
  m.Render(buf);
  return {buf.begin(), buf.end()};
}

TEST(Mixer, PlaysABufferToItsEndThenSilenceAndReleasesThePlayer) {
  Mixer m;
  const auto a = bytesOf({100, -200, 300, -400, 500});
  EXPECT_EQ(render(m, 3), (std::vector<int>{0, 0, 0}));
  ASSERT_TRUE(m.Play(a));
  EXPECT_EQ(render(m, 3), (std::vector<int>{100, -200, 300}));
  EXPECT_EQ(m.ActivePlayers(), 1u);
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
  EXPECT_EQ(render(m, 5), (std::vector<int>{23, 44, 65, 6, 0}));
  EXPECT_EQ(m.ActivePlayers(), 0u);
}

TEST(Mixer, SumsAreClippedToSixteenBitsNeverWrapped) {
  Mixer m;
  const auto loud = bytesOf({30000, -30000, 32767, -32768, 20000});
  const auto also = bytesOf({30000, -30000, 1, -1, -25000});
  ASSERT_TRUE(m.Play(loud));
  ASSERT_TRUE(m.Play(also));
  EXPECT_EQ(render(m, 5), (std::vector<int>{32767, -32768, 32767, -32768, -5000}));
}

TEST(Mixer, PlayersLongerThanOneInternalChunkKeepTheirPlace) {
  Mixer m;
  std::vector<int> ramp(1000);
  for (int i = 0; i < 1000; ++i) ramp[i] = i - 500;
  const auto a = bytesOf(ramp);
  ASSERT_TRUE(m.Play(a));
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
  render(m, 1);
  EXPECT_TRUE(m.Play(one));
}

TEST(Mixer, ATrailingOddByteAndEmptyBuffersAddNothing) {
  Mixer m;
  std::vector<std::uint8_t> odd = bytesOf({7, 8});
  odd.push_back(0x7f);
  ASSERT_TRUE(m.Play(odd));
  ASSERT_TRUE(m.Play({}));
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
  EXPECT_EQ(m.LastStartBuffer(), 2u);
  EXPECT_EQ(m.BuffersRendered(), 3u);
}

}  // namespace
}  // namespace veltro::metronome
