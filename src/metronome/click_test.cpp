/*
 * Checks the click buffers: their sizes and first samples, the peak and tail amplitudes, how
 * length follows duration, and that pitch and envelope stay the same at every sample rate,
 * measured by counting zero crossings and peaks per millisecond.
 */
#include "metronome/click.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace veltro::metronome {
namespace {

// Rebuilds signed samples from little-endian byte pairs, stopping at count or at the buffer's end.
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
  // Sample 1 of the accent: 0.6 · 32767 · sin(2π · 1200 / 44100) · e^(−5 · (1/44100) / 0.035) ≈
  // 19,660 · 0.1701 · 0.9968 ≈ 3,334.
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
    // The last 20 samples must lie under 1 % of full scale, where the envelope has decayed towards
    // e^−5.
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

// Crossings of zero per millisecond: twice the pitch in kHz.
double crossingsPerMs(const std::vector<int>& s, int rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  // s.size() / rate is the length in seconds; times 1,000 it is milliseconds.
  return crossings / (1000.0 * static_cast<double>(s.size()) / rate);
}

TEST(Click, SoundsTheSameAtEveryRate) {
  const struct {
    int rate;
    std::size_t samples;
  } rates[] = {{44100, 1543}, {48000, 1680}, {96000, 3360}, {22050, 771}};
  for (const auto& r : rates) {
    for (const bool accent : {true, false}) {
      const std::vector<std::uint8_t> bytes = MakeClick(accent, r.rate);
      const std::vector<int> s = samples(bytes, bytes.size() / 2);
      EXPECT_EQ(s.size(), r.samples) << r.rate << " Hz";
      // 1,543 samples at 44,100 Hz last 34.99 ms, within the 0.05 ms allowed.
      EXPECT_NEAR(1000.0 * static_cast<double>(s.size()) / r.rate, 35, 0.05) << r.rate << " Hz";
      // 1,200 Hz crosses zero 2.4 times a millisecond, 800 Hz 1.6 times.
      EXPECT_NEAR(crossingsPerMs(s, r.rate), accent ? 2.4 : 1.6, 0.06) << r.rate << " Hz, accent " << accent;
      // The envelope: the same share of full scale at the same moment.
      int peakFirstMs = 0, peakLastMs = 0;
      // Whole samples per millisecond: 44 at 44,100 Hz.
      const std::size_t ms = static_cast<std::size_t>(r.rate) / 1000;
      for (std::size_t i = 0; i < ms; ++i) peakFirstMs = std::max(peakFirstMs, std::abs(s[i]));
      for (std::size_t i = s.size() - ms; i < s.size(); ++i) peakLastMs = std::max(peakLastMs, std::abs(s[i]));
      EXPECT_NEAR(peakFirstMs / 32767.0, 0.6, 0.05) << r.rate << " Hz";
      // The last millisecond begins about 34 ms in, where the envelope is e^(−5 · 34 / 35).
      EXPECT_NEAR(peakLastMs / 32767.0, 0.6 * std::exp(-5.0 * 34 / 35), 0.002) << r.rate << " Hz";
    }
  }
}

TEST(Click, TheSharedBuffersAreTheClicksAt44100Hz) {
  EXPECT_EQ(ClickBytes(true), MakeClick(true, 44100));
  EXPECT_EQ(ClickBytes(false), MakeClick(false, 44100));
  // A rate of 0 gives an empty buffer rather than a division by zero.
  EXPECT_TRUE(MakeClick(true, 0).empty());
}

}  // namespace
}  // namespace veltro::metronome
