/*
 * Checks Judge against taps built on a fixed grid of eight clicks, with one table case per verdict
 * and per edge, and checks OffsetMs's rounding and clamping. Delays are given in milliseconds per
 * click, so each case reads like a player's answers.
 */
#include "calibration/judge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace veltro::calibration {

// Lets gtest print an Outcome when a case fails; the names must stay in the order of Verdict's
// enumerators.
void PrintTo(const Outcome& o, std::ostream* os) {
  static const char* const kNames[] = {"Measured", "TooFewTaps", "Ambiguous", "Scattered"};
  *os << kNames[static_cast<int>(o.What)] << " offset " << o.Offset.count() << " ns, " << o.Taps << " taps, spread "
      << o.Spread.count() << " ns";
}

namespace {

using namespace std::chrono_literals;

// The grid a calibration plays: the first click one beat after the zero.
constexpr ClickGrid kGrid{.First = 500ms, .Interval = 500ms, .Count = kClicks};

// Click k sounds at 500 + 500·k ms, so click 7 sounds at 4 s, and the midpoints lie 250 ms after
// each click.
nanoseconds click(int k) { return kGrid.First + k * kGrid.Interval; }

// A tap for click k at each delay (ms) given; none where the click went
// unanswered.
std::vector<nanoseconds> answers(const std::vector<std::optional<double>>& delaysMs) {
  std::vector<nanoseconds> taps;
  for (std::size_t k = 0; k < delaysMs.size(); ++k) {
    if (!delaysMs[k]) continue;
    // The milliseconds become nanoseconds by truncation toward zero: 40 gives 40'000'000 ns, and
    // -15 gives -15'000'000 ns.
    taps.push_back(click(static_cast<int>(k)) + nanoseconds(static_cast<int64_t>(*delaysMs[k] * 1e6)));
  }
  return taps;
}

// Appends b's taps to a's, so stray or extra taps can be added to a case.
std::vector<nanoseconds> operator+(std::vector<nanoseconds> a, const std::vector<nanoseconds>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  std::string name;
  std::vector<nanoseconds> taps;
  Outcome want;
};

TEST(Judge, GivesTheMedianDistanceOfTrustworthyTapsAndRefusesTheRest) {
  const std::vector<nanoseconds> late40 = answers({40, 40, 40, 40, 40, 40, 40, 40});
  // In the ambiguous cases the median absolute distance is 240 ms, above the quarter interval of
  // 125 ms, so they are Ambiguous before the spread is looked at. In the reaction case the
  // quartiles fall at positions 1.75 and 5.25 of the sorted distances, both inside the 30s, so the
  // lone 210 changes neither the median nor the spread.
  const std::vector<Case> cases = {
      {"taps on the clicks", answers({0, 0, 0, 0, 0, 0, 0, 0}), {Verdict::Measured, 0ms, 8, 0ms}},
      {"every tap 40 ms late", late40, {Verdict::Measured, 40ms, 8, 0ms}},
      {"every tap 15 ms early", answers({-15, -15, -15, -15, -15, -15, -15, -15}), {Verdict::Measured, -15ms, 8, 0ms}},
      // Sorted 36 38 39 40 41 43 44 45: quartiles 38.75 and 43.25.
      {"a player's own jitter around 40 ms",
       answers({38, 45, 41, 36, 44, 40, 39, 43}),
       {Verdict::Measured, 40500us, 8, 4500us}},
      {"the first click answered by a reaction, the rest on time",
       answers({210, 30, 30, 30, 30, 30, 30, 30}),
       {Verdict::Measured, 30ms, 8, 0ms}},
      {"three clicks missed",
       answers({std::nullopt, 40, std::nullopt, 40, 40, 40, std::nullopt, 40}),
       {Verdict::Measured, 40ms, 5, 0ms}},
      {"only four clicks answered",
       answers({40, 40, std::nullopt, std::nullopt, 40, std::nullopt, 40, std::nullopt}),
       {Verdict::TooFewTaps, 40ms, 4, 0ms}},
      {"no taps at all", {}, {Verdict::TooFewTaps, 0ms, 0, 0ms}},
      // Sorted 0 10 20 40 60 80 100 120: quartiles 17.5 and 85.
      {"scattered taps", answers({0, 80, 20, 120, 40, 100, 10, 60}), {Verdict::Scattered, 50ms, 8, 67500us}},
      {"every tap just before the midpoint",
       answers({240, 240, 240, 240, 240, 240, 240, 240}),
       {Verdict::Ambiguous, 240ms, 8, 0ms}},
      // Late for one click or early for the next: either side of the midpoint.
      {"taps either side of the midpoint",
       answers({240, -240, 240, -240, 240, -240, 240, -240}),
       {Verdict::Ambiguous, 0ms, 8, 480ms}},
      {"a tap before the first click belongs to none",
       answers({40, 40, 40, 40, 40, 40, 40, 40}) + std::vector<nanoseconds>{200ms},
       {Verdict::Measured, 40ms, 8, 0ms}},
      {"a tap after the last click belongs to none",
       late40 + std::vector<nanoseconds>{click(7) + 300ms},
       {Verdict::Measured, 40ms, 8, 0ms}},
      {"a second note on a click does not count",
       late40 + answers({43, 43, 43, 43, 43, 43, 43, 43}),
       {Verdict::Measured, 40ms, 8, 0ms}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Judge(c.taps, kGrid), c.want) << c.name;
  }
}

TEST(Judge, OffsetsAreTenthsOfAMillisecondWithinTheSettingsRange) {
  // 40.049999 ms rounds to the tenth 40.0, and -12.36 ms rounds to -12.4. 900 ms lies above the
  // settings' range and is clamped to 500.
  EXPECT_EQ(OffsetMs({.What = Verdict::Measured, .Offset = 40'049'999ns}), 40.0);
  EXPECT_EQ(OffsetMs({.What = Verdict::Measured, .Offset = -12'360'000ns}), -12.4);
  EXPECT_EQ(OffsetMs({.What = Verdict::Measured, .Offset = 900ms}), 500.0);
}

}  // namespace
}  // namespace veltro::calibration
