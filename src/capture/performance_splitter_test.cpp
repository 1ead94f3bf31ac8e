/*
 * Checks PerformanceSplitter by driving it with scripted steps (feeds, polls, flushes and ports
 * gone), each timed from T0. Each performance handed over is rendered as a file name plus
 * described lines and compared with the expected text. The table-driven cases cover when the gap
 * ends a performance, which messages begin, prolong or are dropped, and how held notes and pedals
 * keep a performance open and are let go. Single tests check Deadline, SysExPlays, a custom Gap, a
 * handler that calls back in and unknown ports.
 */
#include "capture/performance_splitter.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "capture/performance_file.hpp"
#include "capture/performance_test_support.hpp"

namespace veltro::capture {
namespace {

using namespace testing;

// kNoteOn, kNoteOff and kBend are channel messages, so each begins or prolongs a performance.
// kNoteOn leaves a note held until a matching kNoteOff arrives on the same port and channel.
const midi::Message kNoteOn{0x90, 0x3C, 0x64};
const midi::Message kNoteOff{0x80, 0x3C, 0x40};
const midi::Message kBend{0xE0, 0x00, 0x48};
// kClock and kSensing are dropped outright. kSongPosition is kept only between a performance's
// first and last channel messages.
const midi::Message kClock{0xF8};
const midi::Message kSensing{0xFE};
const midi::Message kSongPosition{0xF2, 0x10, 0x00};

// 2024-03-05 09:00:00 UTC at T0; the tests run with TZ=UTC.
const auto kWallAtT0 = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(9);

// Recorder::Run applies the steps in order and registers port names on first use, so the order in
// which ports first appear is their track order.
struct Feed {
  const char* port;
  std::chrono::nanoseconds at;  // after T0
  midi::Message message;
};
struct Poll {
  std::chrono::nanoseconds at;
};
struct Flush {};
struct Gone {
  const char* port;
  std::chrono::nanoseconds at;
};
using Step = std::variant<Feed, Poll, Flush, Gone>;

// Each performance handed over as its file name followed by its lines.
class Recorder {
 public:
  // WallAt maps T0 onto kWallAtT0 and keeps the offset, so file names follow the steady times: a
  // performance starting at 75 s is named 75 s after one starting at T0.
  Recorder()
      : splitter_([this](Performance p) { got_.push_back(lines(p)); }, {.WallAt = [](Steady::time_point t) {
                    return std::chrono::system_clock::time_point(kWallAtT0) +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(t - T0);
                  }}) {}

  std::vector<std::vector<std::string>> Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (const auto* f = std::get_if<Feed>(&s)) splitter_.Feed(splitter_.Port(f->port), T0 + f->at, f->message);
      if (const auto* p = std::get_if<Poll>(&s)) splitter_.Poll(T0 + p->at);
      if (std::holds_alternative<Flush>(s)) splitter_.Flush();
      if (const auto* g = std::get_if<Gone>(&s)) splitter_.PortGone(splitter_.Port(g->port), T0 + g->at);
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

  // Declared before splitter_, so it is built before the splitter and destroyed after it, since
  // the splitter's handler appends to it.
  std::vector<std::vector<std::string>> got_;
  PerformanceSplitter splitter_;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::vector<std::string>> want;
};

// In the second case the poll at 61 s less 1 µs less 1 ns is one nanosecond short of 30 s after
// the note at 31 s less 1 µs, so nothing is handed over.
TEST(PerformanceSplitter, HandsOverEachPerformanceOnceItsGapHasPassed) {
  // In the clock case the performance starts at the bend at 5 s. Sensing at 34 s does not prolong
  // it, so the clock at 35 s finds exactly 30 s passed. In the song-position case the one at 0 s
  // is dropped, the one at 2 s is kept at 1 s, and the one at 4 s comes after the last note-off
  // and is popped.
  const std::vector<Case> cases = {
      {"a gap of exactly 30 s ends the performance at the next message",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 1s, kNoteOff}, Feed{"Piano", 31s, kNoteOn}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40"}}},
      {"a gap just under 30 s does not",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 1s, kNoteOff}, Feed{"Piano", 31s - 1us, kNoteOn},
        Poll{61s - 1us - 1ns}},
       {}},
      {"polling hands it over at the gap and no sooner",
       {Feed{"Piano", 0s, kBend}, Poll{30s - 1ns}, Poll{30s}, Poll{31s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s e0 00 48"}}},
      {"after a longer gap the next message begins a new performance",
       {Feed{"Piano", 0s, kBend}, Feed{"Piano", 75s, kNoteOn}, Feed{"Piano", 76s, kNoteOff}, Poll{106s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s e0 00 48"},
        {"veltro-20240305-090115.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40"}}},
      {"clock and active sensing neither begin nor prolong a performance",
       {Feed{"Clock", 0s, kClock}, Feed{"Piano", 0s, kSensing}, Feed{"Piano", 5s, kBend}, Feed{"Clock", 20s, kClock},
        Feed{"Piano", 34s, kSensing}, Feed{"Clock", 35s, kClock}},
       {{"veltro-20240305-090005.mid", "Piano", "  0.000000s e0 00 48"}}},
      {"other messages are kept inside a performance, not before or after it",
       {Feed{"Piano", 0s, kSongPosition}, Feed{"Piano", 1s, kNoteOn}, Feed{"Piano", 2s, kSongPosition},
        Feed{"Piano", 3s, kNoteOff}, Feed{"Piano", 4s, kSongPosition}, Poll{33s}},
       {{"veltro-20240305-090001.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s f2 10 00",
         "  2.000000s 80 3c 40"}}},
      {"a port that appears later records after the others, and only where it played",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Organ", 10s, kBend}, Feed{"Piano", 11s, kNoteOff}, Poll{41s},
        Feed{"Organ", 50s, kBend}, Poll{80s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  11.000000s 80 3c 40", "Organ",
         "  10.000000s e0 00 48"},
        {"veltro-20240305-090050.mid", "Organ", "  0.000000s e0 00 48"}}},
      {"flush hands over the performance in progress, and the next message begins another; a note still down is let go",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 1s, kNoteOff}, Flush{}, Feed{"Piano", 2s, kNoteOn}, Flush{}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40"},
        {"veltro-20240305-090002.mid", "Piano", "  0.000000s 90 3c 64", "  0.000000s 80 3c 00"}}},
      {"flush with nothing in progress hands over nothing",
       {Flush{}, Feed{"Piano", 0s, kClock}, Flush{}, Feed{"Piano", 1s, kBend}, Poll{31s}, Flush{}},
       {{"veltro-20240305-090001.mid", "Piano", "  0.000000s e0 00 48"}}},
      {"a message a little out of order from another port is kept, at the start at the earliest",
       {Feed{"Piano", 1s, kNoteOn}, Feed{"Pads", 1s - 1ms, kBend}, Feed{"Piano", 2s, kNoteOff}, Flush{}},
       {{"veltro-20240305-090001.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40", "Pads",
         "  0.000000s e0 00 48"}}},
  };
  // A fresh Recorder for each case keeps ports, state and results from carrying over between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    EXPECT_EQ(r.Run(c.steps), c.want);
  }
}

// In the port-gone case Piano's held note is released at 50 s and the gap restarts there. So the
// poll at 79 s hands nothing over and the one at 80 s hands over the performance.
TEST(PerformanceSplitter, ANoteOrAPedalDownHoldsThePerformanceOpenAndIsLetGoAtItsEnd) {
  const midi::Message sustainDown{0xB0, 64, 127}, sustainUp{0xB0, 64, 0};
  // In the first case the poll at 40 s passes over the held note. After the note-off at 45 s the
  // poll at 74 s is 1 s early and the one at 75 s hands the performance over. In the stop case
  // Flush lets go of every held note and the pedal at 4 s, the offset of the last channel message.
  const std::vector<Case> cases = {
      {"a note held across the gap keeps its note-off in the same file",
       {Feed{"Piano", 0s, kNoteOn}, Poll{40s}, Feed{"Piano", 45s, kNoteOff}, Poll{74s}, Poll{75s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  45.000000s 80 3c 40"}}},
      {"a note-on of velocity 0 lets go of the note",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 1s, {0x90, 0x3C, 0x00}}, Poll{31s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 90 3c 00"}}},
      {"the sustain pedal held across the gap",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 1s, kNoteOff}, Feed{"Piano", 2s, sustainDown}, Poll{60s},
        Feed{"Piano", 61s, sustainUp}, Poll{91s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40", "  2.000000s b0 40 7f",
         "  61.000000s b0 40 00"}}},
      {"sostenuto and soft pedal hold too; a value under 64 is up, and other controllers hold nothing",
       {Feed{"Piano", 0s, {0xB2, 66, 64}}, Feed{"Piano", 1s, {0xB2, 67, 100}}, Feed{"Piano", 2s, {0xB2, 66, 63}},
        Feed{"Piano", 3s, {0xB2, 7, 127}}, Poll{40s}, Feed{"Piano", 41s, {0xB2, 67, 0}}, Poll{71s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s b2 42 40", "  1.000000s b2 43 64", "  2.000000s b2 42 3f",
         "  3.000000s b2 07 7f", "  41.000000s b2 43 00"}}},
      {"a note-off on another channel or port does not let go of the note",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 1s, {0x81, 0x3C, 0x40}}, Feed{"Pads", 2s, kNoteOff}, Poll{40s},
        Feed{"Piano", 50s, kNoteOff}, Poll{80s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 81 3c 40", "  50.000000s 80 3c 40",
         "Pads", "  2.000000s 80 3c 40"}}},
      {"all notes off lets go of the notes, not of the pedal",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 0s, sustainDown}, Feed{"Piano", 1s, {0xB0, 123, 0}}, Poll{40s},
        Feed{"Piano", 45s, {0xB0, 121, 0}}, Poll{75s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  0.000000s b0 40 7f", "  1.000000s b0 7b 00",
         "  45.000000s b0 79 00"}}},
      {"a stop lets go of every held note and pedal at the file's last instant",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Piano", 1s, {0x93, 0x40, 0x50}}, Feed{"Piano", 2s, sustainDown},
        Feed{"Pads", 3s, {0x99, 0x24, 0x70}}, Feed{"Pads", 4s, {0x99, 0x24, 0x00}}, Flush{}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  1.000000s 93 40 50", "  2.000000s b0 40 7f",
         "  4.000000s 80 3c 00", "  4.000000s b0 40 00", "  4.000000s 83 40 00", "Pads", "  3.000000s 99 24 70",
         "  4.000000s 99 24 00"}}},
      {"a port that goes lets go of what it held then, and the gap runs from there",
       {Feed{"Piano", 0s, kNoteOn}, Feed{"Pads", 1s, kNoteOn}, Feed{"Pads", 2s, kNoteOff}, Poll{40s},
        Gone{"Piano", 50s}, Poll{79s}, Poll{80s}},
       {{"veltro-20240305-090000.mid", "Piano", "  0.000000s 90 3c 64", "  50.000000s 80 3c 00", "Pads",
         "  1.000000s 90 3c 64", "  2.000000s 80 3c 40"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    EXPECT_EQ(r.Run(c.steps), c.want);
  }
}

// While a note is held, Deadline gives nothing even though the performance is active. The note-off
// at 5 s then sets it to 5 s plus the default 30 s.
TEST(PerformanceSplitter, ANoteHeldHasNoDeadlineYetIsActive) {
  PerformanceSplitter s(nullptr);
  const auto piano = s.Port("Piano");
  s.Feed(piano, T0, kNoteOn);
  EXPECT_TRUE(s.Active());
  EXPECT_EQ(s.Deadline(), std::nullopt);
  s.Feed(piano, T0 + 5s, kNoteOff);
  EXPECT_EQ(s.Deadline(), T0 + 35s);
}

TEST(PerformanceSplitter, ASysExDumpBeginsAndProlongsAPerformanceOnlyWhenAskedTo) {
  const midi::Message dump{0xF0, 0x41, 0x10, 0x42, 0xF7};
  for (const bool plays : {false, true}) {
    SCOPED_TRACE(plays);
    std::vector<std::size_t> counts;
    PerformanceSplitter s([&](Performance p) { counts.push_back(p.MessageCount()); },
                          {.Gap = 30s, .WallAt = {}, .SysExPlays = plays});
    const auto synth = s.Port("Synth");
    // Without SysExPlays the first dump is dropped and the last comes after the note-off at 21 s,
    // so the poll at 74 s pops it and hands over two messages. With it, the last dump prolongs the
    // performance to 45 s, so the poll is 1 s early and Flush hands over all four.
    s.Feed(synth, T0, dump);
    s.Feed(synth, T0 + 20s, kNoteOn);
    s.Feed(synth, T0 + 21s, kNoteOff);
    s.Feed(synth, T0 + 45s, dump);
    s.Poll(T0 + 74s);
    s.Flush();
    // Without: the first dump is before the performance, the last after it.
    EXPECT_EQ(counts, plays ? std::vector<std::size_t>{4} : std::vector<std::size_t>{2});
  }
}

// With a 2 s gap the bend at 3 s finds exactly 2 s since the one at 1 s, which ends a performance
// of two. The poll at 7 s is exactly 2 s after the bend at 5 s and hands over the other three.
TEST(PerformanceSplitter, GapIsConfigurable) {
  std::vector<std::size_t> counts;
  PerformanceSplitter s([&](Performance p) { counts.push_back(p.MessageCount()); }, {.Gap = 2s});
  const auto piano = s.Port("Piano");
  for (auto at : {0s, 1s, 3s, 4s, 5s}) s.Feed(piano, T0 + at, kBend);
  s.Poll(T0 + 7s);
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 3}));
}

TEST(PerformanceSplitter, DeadlineIsTheLastChannelMessagePlusTheGap) {
  PerformanceSplitter s(nullptr);
  const auto piano = s.Port("Piano");
  EXPECT_EQ(s.Deadline(), std::nullopt);
  s.Feed(piano, T0 + 1s, kBend);
  // The clock pulse is dropped and the song position is not a playing message, so the deadline
  // stays at the bend's 1 s plus 30 s.
  s.Feed(piano, T0 + 2s, kClock);
  s.Feed(piano, T0 + 3s, kSongPosition);
  EXPECT_EQ(s.Deadline(), T0 + 31s);
  s.Poll(T0 + 31s);  // no handler: the performance is simply over
  EXPECT_EQ(s.Deadline(), std::nullopt);
}

TEST(PerformanceSplitter, HandlerMayCallTheSplitterAgain) {
  int handed = 0;
  PerformanceSplitter* self = nullptr;
  // The handler's Flush finds nothing active, and its Port call registers Late at index 1, after
  // Piano. Both calls work only because the handler runs after the splitter's lock is released.
  PerformanceSplitter s([&](Performance) {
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
  // Index 3 was never given out by Port, so Feed returns before touching any state and Flush has
  // nothing to hand over.
  s.Feed(3, T0, kNoteOn);
  s.Flush();
  EXPECT_EQ(handed, 0);
}

}  // namespace
}  // namespace veltro::capture
