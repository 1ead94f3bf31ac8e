/*
 * Tests the take display. TakeLayout turns a take's stored MIDI messages into note bars, ticks and
 * bar lines. TakeView reads what a shared TakeFeed is given and lays the take out in time. Ruler
 * takes its marks from a TakeView, and FanOut passes observer calls on to several observers. The
 * view tests drive the feed in the recorder's order (TakeStarted, RecordingStarted, Stored,
 * TakeEnded) and then call Drain or poll with WaitUntil before checking the result. Times count
 * from the zero given to TakeStarted, so moving that zero into the past stands for time already
 * played.
 */
#include "ui/take_view.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "ui/device_list.hpp"
#include "ui/ui_test_env.hpp"

namespace veltro::ui {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// One message as the test feeds it: the lane is an index into the take's device names, and the
// time counts from the take's zero.
struct Sent {
  int64_t lane;
  nanoseconds at;
  midi::Message m;
};

// A NoteBar is {lane, channel, pitch, velocity, start, end}, with no end while the note still
// sounds, and a Tick is {lane, time}. The channel is the low nibble of the status byte, so 0x91
// gives channel 1. A note is matched per lane, channel and pitch, so the same pitch on another
// channel or lane is a separate bar. In the last case, lanes 2 and -1 lie outside the two-device
// take and leave nothing.
TEST(TakeLayout, PairsNotesPerChannelAndPitchAndTicksEverythingElse) {
  const struct {
    const char* what;
    std::vector<Sent> sent;
    std::vector<NoteBar> notes;
    std::vector<Tick> ticks;
  } cases[] = {
      {"on then off", {{0, 1s, {0x90, 60, 100}}, {0, 2s, {0x80, 60, 0}}}, {{0, 0, 60, 100, 1s, 2s}}, {}},
      {"velocity 0 ends the note", {{1, 1s, {0x91, 64, 80}}, {1, 3s, {0x91, 64, 0}}}, {{1, 1, 64, 80, 1s, 3s}}, {}},
      {"still sounding", {{0, 1s, {0x90, 60, 100}}}, {{0, 0, 60, 100, 1s, std::nullopt}}, {}},
      {"same pitch, other channel and lane, each its own note",
       {{0, 1s, {0x90, 60, 100}}, {0, 1s, {0x91, 60, 90}}, {1, 1s, {0x90, 60, 80}}, {0, 2s, {0x81, 60, 0}}},
       {{0, 0, 60, 100, 1s, std::nullopt}, {0, 1, 60, 90, 1s, 2s}, {1, 0, 60, 80, 1s, std::nullopt}},
       {}},
      {"a second note-on ends the sounding one",
       {{0, 1s, {0x90, 60, 100}}, {0, 2s, {0x90, 60, 50}}},
       {{0, 0, 60, 100, 1s, 2s}, {0, 0, 60, 50, 2s, std::nullopt}},
       {}},
      {"a lone note-off draws nothing", {{0, 1s, {0x80, 60, 0}}}, {}, {}},
      {"other messages are ticks; unknown lanes are ignored",
       {{0, 1s, {0xB0, 64, 127}}, {1, 2s, {0xE0, 0, 64}}, {2, 3s, {0x90, 60, 1}}, {-1, 3s, {0xF8}}},
       {},
       {{0, 1s}, {1, 2s}}},
  };
  // Each case gets a fresh layout and take, so no note still sounding carries over into the next
  // case.
  for (const auto& c : cases) {
    TakeLayout layout;
    // Two device names give lanes 0 and 1 only, which is what makes lanes 2 and -1 unknown in the
    // table.
    model::Recording take = model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"Keys", "Pads"});
    layout.Begin(take);
    for (const Sent& s : c.sent) layout.Add(s.lane, s.at, s.m);
    EXPECT_EQ(layout.Notes(), c.notes) << c.what;
    EXPECT_EQ(layout.Ticks(), c.ticks) << c.what;
  }
}

// The tempo counts beats of the denominator's note value. At 120 BPM in 3/4 a quarter lasts 0.5 s,
// so a bar lasts 1.5 s. At 90 BPM in 6/8 an eighth lasts 2/3 s, so six of them make 4 s. The
// expected lists include a line that falls exactly on the end time.
TEST(TakeLayout, BarLinesFollowTheMeterOfTheTake) {
  TakeLayout layout;
  layout.Begin(model::NewRecording({.BPM = 120, .TimeSigNum = 3, .TimeSigDenom = 4}, {}));
  EXPECT_EQ(layout.BarLines(4500ms), (std::vector<nanoseconds>{0s, 1500ms, 3s, 4500ms}));
  // Calling Begin again takes the new take's meter, and no bar length from the first take remains.
  layout.Begin(model::NewRecording({.BPM = 90, .TimeSigNum = 6, .TimeSigDenom = 8}, {}));
  EXPECT_EQ(layout.BarLines(8s), (std::vector<nanoseconds>{0s, 4s, 8s}));
}

// The view is shown and given a size so that layout and painting work on real widget geometry.
TEST(TakeView, ShowsTheTakeAsItIsFedAndTheWholeTakeAfterStop) {
  auto feed = std::make_shared<TakeFeed>();
  TakeView view(feed);
  view.resize(600, 120);
  view.show();

  feed->TakeStarted(model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"Keys", "Pads"}),
                    std::chrono::steady_clock::now());
  feed->RecordingStarted();
  feed->Stored(0, 100ms, {0x90, 60, 100});
  feed->Stored(1, 200ms, {0xB0, 7, 100});
  // There is no Drain here: the test waits for the view to pick up the feed's calls by itself.
  testing::WaitUntil([&] { return view.Layout().Notes().size() == 1; });
  EXPECT_TRUE(view.Recording());
  EXPECT_EQ(view.Layout().Lanes(), (std::vector<std::string>{"Keys", "Pads"}));
  // The control change (0xB0) on lane 1 is not a note, so it shows up only as a tick.
  EXPECT_EQ(view.Layout().Ticks(), (std::vector<Tick>{{1, 200ms}}));
  // While recording, the last ten seconds scroll past.
  EXPECT_EQ(view.Span().second - view.Span().first, nanoseconds(TakeView::kWindow));

  // The note-off at 40 s lies well past the ten-second window. After the stop, the span must
  // stretch out to reach it.
  feed->Stored(0, 40s, {0x80, 60, 0});
  feed->TakeEnded();
  // Drain brings what the feed has received into the view before the checks run.
  view.Drain();
  EXPECT_FALSE(view.Recording());
  EXPECT_EQ(view.Layout().Notes(), (std::vector<NoteBar>{{0, 0, 60, 100, 100ms, 40s}}));
  // After it, everything fits: from the start to just past the last event.
  EXPECT_EQ(view.Span(), std::make_pair(nanoseconds(0), nanoseconds(42s)));
  view.repaint();  // drawing a finished take must not trip over anything

  // A device that appears during the take gets a lane after the others.
  feed->TakeStarted(model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"Keys"}),
                    std::chrono::steady_clock::now());
  feed->RecordingStarted();
  // The device arrives in the middle of the take with index 1. The take listed only "Keys", so the
  // device becomes the second lane.
  feed->DeviceAdded(1, "Drums");
  // Status 0x99 is a note-on on channel 9, so the bar below carries channel 9.
  feed->Stored(1, 300ms, {0x99, 36, 90});
  view.Drain();
  EXPECT_EQ(view.Layout().Lanes(), (std::vector<std::string>{"Keys", "Drums"}));
  // Only the new take's note is expected, so nothing from the previous take survives TakeStarted.
  EXPECT_EQ(view.Layout().Notes(), (std::vector<NoteBar>{{1, 9, 36, 90, 300ms, std::nullopt}}));
  feed->TakeEnded();
  view.Drain();

  // The next take starts clean.
  feed->TakeStarted(model::NewRecording({.BPM = 100, .TimeSigNum = 3, .TimeSigDenom = 4}, {"Solo"}),
                    std::chrono::steady_clock::now());
  // There is only a TakeStarted with no RecordingStarted, yet the lanes are already those of the
  // coming take.
  view.Drain();
  EXPECT_EQ(view.Layout().Lanes(), std::vector<std::string>{"Solo"});
  EXPECT_TRUE(view.Layout().Notes().empty());
}

// 60 BPM in 4/4 with one bar of count-in: the take's zero is the first
// click, so a note played 1.8 s into the recording is at 5.8 s, as in the file.
TEST(TakeView, NotesBarLinesAndThePlayingPositionCountFromTheFirstClickOfTheCountIn) {
  // The one-bar count-in at 60 BPM in 4/4 lasts 4 s. The second bar line therefore sits at 4 s,
  // where recording begins.
  auto feed = std::make_shared<TakeFeed>();
  TakeView view(feed);
  view.resize(600, 120);
  view.show();
  // The zero lies 5.9 s in the past, so the position starts at about 5.9 s. That is after the
  // note-on at 5.8 s and the note-off at 5.85 s. The 5 s upper bound leaves room for a slow
  // machine.
  const auto zero = std::chrono::steady_clock::now() - 5900ms;
  feed->TakeStarted(model::NewRecording({.BPM = 60, .TimeSigNum = 4, .TimeSigDenom = 4, .Metronome = true}, {"Keys"}),
                    zero);
  feed->RecordingStarted();
  feed->Stored(0, 5800ms, {0x90, 60, 100});
  feed->Stored(0, 5850ms, {0x80, 60, 0});
  view.Drain();

  const nanoseconds position = view.Position();
  EXPECT_GE(position, 5900ms);
  EXPECT_LT(position, 5900ms + 5s);
  EXPECT_EQ(view.Layout().BarLines(5s), (std::vector<nanoseconds>{0s, 4s}));
  // The note was played before now: it is drawn left of the playing position.
  ASSERT_EQ(view.NoteRects().size(), 1u);
  // The note ended at 5.85 s, which is before the position, so its right edge must lie left of the
  // position's x.
  EXPECT_LT(view.NoteRects()[0].right(), view.XOf(view.Position()));
  EXPECT_NEAR(view.NoteRects()[0].left(), view.XOf(5800ms), 0.5);
}

// The zero lies 3 s in the past, so the position is at least 3 s. The note that starts at 1 s and
// has no note-off is drawn up to the position while recording.
TEST(TakeView, ANoteStillSoundingEndsAtThePlayingPositionAndAtTheEndOfTheTakeAfterStop) {
  auto feed = std::make_shared<TakeFeed>();
  TakeView view(feed);
  view.resize(600, 120);
  view.show();
  feed->TakeStarted(model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"Keys"}),
                    std::chrono::steady_clock::now() - 3s);
  feed->RecordingStarted();
  feed->Stored(0, 1s, {0x90, 60, 100});
  view.Drain();
  // The view spans ten seconds, seven of them still to come.
  ASSERT_EQ(view.Span().second, nanoseconds(TakeView::kWindow));
  ASSERT_EQ(view.NoteRects().size(), 1u);
  const QRectF held = view.NoteRects()[0];
  EXPECT_NEAR(held.left(), view.XOf(1s), 0.5);
  // The held bar ends somewhere between 3 s and the current position; 0.5 px allows for rounding.
  EXPECT_LE(held.right(), view.XOf(view.Position()) + 0.5);
  EXPECT_GE(held.right(), view.XOf(3s) - 0.5);

  // After the stop, the end of the take is where the held bar ends.
  feed->TakeEnded();
  view.Drain();
  ASSERT_FALSE(view.Recording());
  EXPECT_GE(view.Position(), 3s);
  EXPECT_NEAR(view.NoteRects()[0].right(), view.XOf(view.Position()), 0.5);
}

// handOver runs each step on a new thread and joins it. The feed calls therefore come from outside
// the UI thread, and the test waits for the view to see them. Ticking is expected to be true only
// while a take or its count-in is under way.
TEST(TakeView, SleepsWhileIdleAndIsWokenByATakeHandedOverFromAnotherThread) {
  auto feed = std::make_shared<TakeFeed>();
  TakeView view(feed);
  view.show();
  auto handOver = [&](const std::function<void()>& f) { std::thread(f).join(); };
  EXPECT_FALSE(view.Ticking()) << "idle before any take";

  handOver([&] {
    feed->TakeStarted(model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"Keys"}),
                      std::chrono::steady_clock::now());
    feed->RecordingStarted();
    feed->Stored(0, 100ms, {0x90, 60, 100});
  });
  // This only passes if the note reached the view after the feed calls came from the other thread.
  ASSERT_TRUE(testing::WaitUntil([&] { return view.Layout().Notes().size() == 1; }));
  EXPECT_TRUE(view.Ticking()) << "the playing position scrolls while recording";

  handOver([&] {
    feed->Stored(0, 2s, {0x80, 60, 0});
    feed->TakeEnded();
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return !view.Recording(); }));
  EXPECT_EQ(view.Layout().Notes(), (std::vector<NoteBar>{{0, 0, 60, 100, 100ms, 2s}}));
  EXPECT_FALSE(view.Ticking()) << "idle after the take";

  // A count-in shows the lanes of the coming take and then waits.
  handOver([&] {
    // A TakeStarted without a RecordingStarted is a count-in. The lanes change at once, and the
    // position moves.
    feed->TakeStarted(model::NewRecording({.BPM = 100, .TimeSigNum = 3, .TimeSigDenom = 4}, {"Solo"}),
                      std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return view.Layout().Lanes() == std::vector<std::string>{"Solo"}; }));
  EXPECT_TRUE(view.Ticking()) << "the playing position moves through the count-in";
  // Ending the take during the count-in must also stop the ticking.
  handOver([&] { feed->TakeEnded(); });
  ASSERT_TRUE(testing::WaitUntil([&] { return !view.Ticking(); }));
}

// RowLanes maps each device row, from the top, to a lane index, or to -1 when the row has no lane.
// Rows are RowHeight tall, so the third row spans 2×RowHeight to 3×RowHeight.
TEST(TakeView, EachLaneSitsLevelWithTheRowOfItsDevice) {
  auto feed = std::make_shared<TakeFeed>();
  TakeView view(feed);
  view.resize(600, 3 * RowHeight);
  feed->TakeStarted(model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"Keys", "Pads"}),
                    std::chrono::steady_clock::now());
  feed->RecordingStarted();
  feed->Stored(0, 1s, {0x90, 60, 100});
  feed->Stored(1, 1s, {0x90, 62, 100});
  feed->TakeEnded();
  view.Drain();
  // No SetRows has run yet, so row i shows lane i.
  EXPECT_EQ(view.RowLanes(), (std::vector<int64_t>{0, 1})) << "before the rows are known: in the take's order";

  // After the take the rows follow the ports: one gone, one new, in another order.
  view.SetRows({"Pads", "Drums", "Keys"});
  // Pads is lane 1 on the first row, Drums has no lane, and Keys is lane 0 on the third row.
  EXPECT_EQ(view.RowLanes(), (std::vector<int64_t>{1, -1, 0}));
  // The rectangles follow the order of the notes, so index 0 is the Keys note and index 1 is the
  // Pads note.
  const std::vector<QRectF> rects = view.NoteRects();
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_GE(rects[0].top(), 2 * RowHeight) << "Keys on the third row";
  EXPECT_LE(rects[0].bottom(), 3 * RowHeight);
  EXPECT_GE(rects[1].top(), 0) << "Pads on the first";
  EXPECT_LE(rects[1].bottom(), RowHeight);

  // Keys now has no row, so its note gets an empty rectangle and is not drawn.
  view.SetRows({"Drums"});
  EXPECT_EQ(view.RowLanes(), (std::vector<int64_t>{-1}));
  EXPECT_TRUE(view.NoteRects()[0].isEmpty()) << "no row, not drawn";
}

// Turns the ruler marks into plain strings so they can be compared with the expected lists.
std::vector<std::string> textsOf(const std::vector<Ruler::Mark>& marks) {
  std::vector<std::string> texts;
  for (const auto& m : marks) texts.push_back(m.text.toStdString());
  return texts;
}

// At 60 BPM in 4/4, bars last 4 s. With the zero 9 s in the past, the bars starting at 0, 4 and 8
// s are visible, which gives three marks. With the metronome on, the first bar is named the
// count-in and numbering goes on from 2, so bar numbers match the file. Without it, counting
// starts at 1.
TEST(Ruler, NumbersTheBarsAsTheFileDoesNamesTheCountInBarAndMarksThePlayingPosition) {
  const struct {
    const char* what;
    bool metronome;
    std::vector<std::string> texts;
  } cases[] = {
      {"with the count-in", true, {"Count-in", "2", "3"}},
      {"without it", false, {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto feed = std::make_shared<TakeFeed>();
    QWidget host;
    // Both widgets have host as parent, so they are deleted with host at the end of each pass.
    auto* view = new TakeView(feed, &host);
    auto* ruler = new Ruler(view, &host);
    host.resize(700, 200);
    ruler->setGeometry(0, 0, 700, 20);
    // The view starts 100 px into the host, and the ruler spans the whole width. A ruler x is
    // therefore 100 plus the view's own x.
    view->setGeometry(100, 20, 600, 180);  // beside the devices' names
    host.show();
    // 60 BPM in 4/4: bars of 4 s; 9 s after the first click.
    feed->TakeStarted(
        model::NewRecording({.BPM = 60, .TimeSigNum = 4, .TimeSigDenom = 4, .Metronome = c.metronome}, {"Keys"}),
        std::chrono::steady_clock::now() - 9s);
    feed->RecordingStarted();
    view->Drain();
    const std::vector<Ruler::Mark> marks = ruler->Marks();
    EXPECT_EQ(textsOf(marks), c.texts);
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_NEAR(marks[0].x, 100 + view->XOf(0s), 0.5);
    EXPECT_NEAR(marks[2].x, 100 + view->XOf(8s), 0.5);
    EXPECT_NEAR(ruler->PositionX(), 100 + view->XOf(view->Position()), 1);
    // The position, about 9 s, lies past the mark at 8 s.
    EXPECT_GT(ruler->PositionX(), marks[2].x) << "past the third bar's start";
    ruler->repaint();
  }
}

// Records each observer call as a word in log, so the order of the calls can be compared as one
// string.
class Counting : public recorder::TakeObserver {
 public:
  void TakeStarted(const model::Recording&, std::chrono::steady_clock::time_point) override { log += "start "; }
  void RecordingStarted() override { log += "rec "; }
  void Stored(int64_t d, nanoseconds, const midi::Message&) override { log += "msg" + std::to_string(d) + " "; }
  void Lost(int64_t d) override { log += "lost" + std::to_string(d) + " "; }
  void Back(int64_t d) override { log += "back" + std::to_string(d) + " "; }
  void DeviceAdded(int64_t d, const std::string& name) override { log += "added" + std::to_string(d) + name + " "; }
  void TakeEnded() override { log += "end"; }
  std::string log;
};

// The null entry between a and b must not stop any call from reaching b. Each observer gets the
// same calls in the order they were made.
TEST(TakeView, FanOutPassesEveryCallToEachObserverInOrder) {
  auto a = std::make_shared<Counting>();
  auto b = std::make_shared<Counting>();
  auto both = FanOut({a, nullptr, b});
  both->TakeStarted(model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"X"}),
                    std::chrono::steady_clock::now());
  both->RecordingStarted();
  both->Stored(0, 1s, {0x90, 1, 2});
  both->Lost(0);
  both->Back(0);
  both->DeviceAdded(1, "Pads");
  both->Stored(1, 2s, {0x90, 3, 4});
  both->TakeEnded();
  EXPECT_EQ(a->log, "start rec msg0 lost0 back0 added1Pads msg1 end");
  EXPECT_EQ(b->log, a->log);
}

}  // namespace
}  // namespace veltro::ui
