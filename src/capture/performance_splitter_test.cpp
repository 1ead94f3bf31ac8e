#include "capture/performance_splitter.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "capture/performance_file.hpp"
#include "capture/performance_test_support.hpp"

namespace veltro::capture {
namespace {

using namespace testing;

const midi::Message kNoteOn{0x90, 0x3C, 0x64};
const midi::Message kNoteOff{0x80, 0x3C, 0x40};
const midi::Message kBend{0xE0, 0x00, 0x48};
const midi::Message kClock{0xF8};
const midi::Message kSensing{0xFE};
const midi::Message kSongPosition{0xF2, 0x10, 0x00};

// 2024-03-05 09:00:00 UTC at T0; the tests run with TZ=UTC.
const auto kWallAtT0 = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(9);

struct Feed {
  const char* port;
  std::chrono::nanoseconds at;  // after T0
  midi::Message message;
};
struct Poll {
  std::chrono::nanoseconds at;
};
struct Flush {};
using Step = std::variant<Feed, Poll, Flush>;

// Each performance handed over as its file name followed by its lines.
class Recorder {
 public:
  Recorder()
      : splitter_([this](Performance p) { got_.push_back(lines(p)); },
                  {.WallAt = [](Steady::time_point t) {
                    return std::chrono::system_clock::time_point(kWallAtT0) +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(t - T0);
                  }}) {}

  std::vector<std::vector<std::string>> Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (const auto* f = std::get_if<Feed>(&s)) splitter_.Feed(splitter_.Port(f->port), T0 + f->at, f->message);
      if (const auto* p = std::get_if<Poll>(&s)) splitter_.Poll(T0 + p->at);
      if (std::holds_alternative<Flush>(s)) splitter_.Flush();
    }
    return got_;
  }

  PerformanceSplitter& Splitter() { return splitter_; }

 private:
  static std::vector<std::string> lines(const Performance& p) {
    std::vector<std::string> out = {PerformanceFileName(p.StartWall)};
    for (std::string& l : Describe(p)) out.push_back(std::move(l));
    return out;
  }

  std::vector<std::vector<std::string>> got_;
  PerformanceSplitter splitter_;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::vector<std::string>> want;
};

TEST(PerformanceSplitter, HandsOverEachPerformanceOnceItsGapHasPassed) {
  const std::vector<Case> cases = {
      {"a gap of exactly 30 s ends the performance at the next message",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 1s, kNoteOff}, Feed{"Piano", 31s, kNoteOn}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40"}}},
      {"a gap just under 30 s does not",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 1s, kNoteOff}, Feed{"Piano", 31s - 1us, kNoteOn},
        Poll{61s - 1us - 1ns}},
       {}},
      {"polling hands it over at the gap and no sooner",
       {Feed{"Piano", 0s, kNoteOn}, Poll{30s - 1ns}, Poll{30s}, Poll{31s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64"}}},
      {"after a longer gap the next message begins a new performance",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 75s, kNoteOn}, Feed{"Piano", 76s, kNoteOff}, Poll{106s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64"},
        {"veltro-20240305-090115.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40"}}},
      {"clock and active sensing neither begin nor prolong a performance",
       {Feed{"Clock", 0s, kClock}, Feed{"Piano", 0s, kSensing}, Feed{"Piano", 5s, kNoteOn},
        Feed{"Clock", 20s, kClock}, Feed{"Piano", 34s, kSensing}, Feed{"Clock", 35s, kClock}},
       {{"veltro-20240305-090005.mid", "Piano", "  0.000000s 90 3c 64"}}},
      {"other messages are kept inside a performance, not before or after it",
       {Feed{"Piano", 0s, kSongPosition}, Feed{"Piano", 1s, kNoteOn}, Feed{"Piano", 2s, kSongPosition},
        Feed{"Piano", 3s, kNoteOff}, Feed{"Piano", 4s, kSongPosition}, Poll{33s}},
       {{"veltro-20240305-090001.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s f2 10 00",
         "  2.000000s 80 3c 40"}}},
      {"a port that appears later records after the others, and only where it played",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Organ", 10s, kBend}, Feed{"Piano", 11s, kNoteOff}, Poll{41s},
        Feed{"Organ", 50s, kNoteOn}, Poll{80s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  11.000000s 80 3c 40", "Organ",
         "  10.000000s e0 00 48"},
        {"veltro-20240305-090050.mid", "Organ", "  0.000000s 90 3c 64"}}},
      {"flush hands over the performance in progress, and the next message begins another",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 1s, kNoteOff}, Flush{}, Feed{"Piano", 2s, kNoteOn}, Flush{}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40"},
        {"veltro-20240305-090002.mid", "Piano", "  0.000000s 90 3c 64"}}},
      {"flush with nothing in progress hands over nothing",
       {Flush{}, Feed{"Piano", 0s, kClock}, Flush{}, Feed{"Piano", 1s, kNoteOn}, Poll{31s}, Flush{}},
       {{"veltro-20240305-090001.mid", "Piano", "  0.000000s 90 3c 64"}}},
      {"a message a little out of order from another port is kept, at the start at the earliest",
       {Feed{"Piano", 1s, kNoteOn}, Feed{"Pads", 1s - 1ms, kBend}, Feed{"Piano", 2s, kNoteOff}, Flush{}},
       {{"veltro-20240305-090001.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40", "Pads",
         "  0.000000s e0 00 48"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    EXPECT_EQ(r.Run(c.steps), c.want);
  }
}

TEST(PerformanceSplitter, GapIsConfigurable) {
  std::vector<std::size_t> counts;
  PerformanceSplitter s([&](Performance p) { counts.push_back(p.MessageCount()); }, {.Gap = 2s});
  const auto piano = s.Port("Piano");
  for (auto at : {0s, 1s, 3s, 4s, 5s}) s.Feed(piano, T0 + at, kNoteOn);
  s.Poll(T0 + 7s);
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 3}));
}

TEST(PerformanceSplitter, DeadlineIsTheLastChannelMessagePlusTheGap) {
  PerformanceSplitter s(nullptr);
  const auto piano = s.Port("Piano");
  EXPECT_EQ(s.Deadline(), std::nullopt);
  s.Feed(piano, T0 + 1s, kNoteOn);
  s.Feed(piano, T0 + 2s, kClock);
  s.Feed(piano, T0 + 3s, kSongPosition);
  EXPECT_EQ(s.Deadline(), T0 + 31s);
  s.Poll(T0 + 31s);  // no handler: the performance is simply over
  EXPECT_EQ(s.Deadline(), std::nullopt);
}

TEST(PerformanceSplitter, HandlerMayCallTheSplitterAgain) {
  int handed = 0;
  PerformanceSplitter* self = nullptr;
  PerformanceSplitter s(
      [&](Performance) {
        ++handed;
        self->Flush();
        self->Port("Late");
      });
  self = &s;
  s.Feed(s.Port("Piano"), T0, kNoteOn);
  s.Flush();
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(s.Port("Late"), 1u);
}

TEST(PerformanceSplitter, UnknownPortsAreIgnored) {
  int handed = 0;
  PerformanceSplitter s([&](Performance) { ++handed; });
  s.Feed(3, T0, kNoteOn);
  s.Flush();
  EXPECT_EQ(handed, 0);
}

}  // namespace
}  // namespace veltro::capture
