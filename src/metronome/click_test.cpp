#include "metronome/click.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace veltro::metronome {
namespace {

std::vector<int> samples(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  std::vector<int> out;
  for (std::size_t i = 0; i < count && 2 * i + 1 < bytes.size(); ++i) {
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8))));
  }
  return out;
}

TEST(Click, BuffersHold1543SamplesAndBeginWithTheKnownValues) {
  EXPECT_EQ(ClickBytes(true).size(), 3086u);
  EXPECT_EQ(ClickBytes(false).size(), 3086u);
  EXPECT_EQ(samples(ClickBytes(true), 4), (std::vector<int>{0, 3334, 6549, 9554}));
  EXPECT_EQ(samples(ClickBytes(false), 4), (std::vector<int>{0, 2228, 4414, 6528}));
}

TEST(Click, BuffersAreTheGeneratedClicksAndAreMadeOnce) {
  EXPECT_EQ(ClickBytes(true), GenerateClick(35, 1200));
  EXPECT_EQ(ClickBytes(false), GenerateClick(35, 800));
  EXPECT_EQ(&ClickBytes(true), &ClickBytes(true));
  EXPECT_EQ(ClickBytes(true).data(), ClickBytes(true).data());
}

TEST(Click, PeakStaysUnderSixTenthsOfFullScaleAndTheTailHasDecayed) {
  for (const bool accent : {true, false}) {
    const std::vector<int> s = samples(ClickBytes(accent), 1543);
    int peak = 0;
    for (const int v : s) peak = std::max(peak, std::abs(v));
    EXPECT_LT(peak, 0.6 * 32767) << accent;
    EXPECT_GT(peak, 0.5 * 32767) << accent;
    int tailPeak = 0;
    for (std::size_t i = s.size() - 20; i < s.size(); ++i) tailPeak = std::max(tailPeak, std::abs(s[i]));
    EXPECT_LT(tailPeak, 0.01 * 32767) << accent;
  }
}

TEST(Click, LengthFollowsTheDurationWithTheRemainderDropped) {
  const struct {
    int ms;
    std::size_t bytes;
  } cases[] = {{35, 3086}, {1, 88}, {1000, 88200}, {0, 0}, {-5, 0}};
  for (const auto& c : cases) EXPECT_EQ(GenerateClick(c.ms, 440).size(), c.bytes) << c.ms << " ms";
}

}  // namespace
}  // namespace veltro::metronome
