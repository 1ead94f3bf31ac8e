// Capture: what the ticked devices played while no take ran becomes a take
// after the fact, and a crash while idle loses none of it.

#include <filesystem>
#include <thread>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "journal/recovery.hpp"
#include "ui/app.hpp"
#include "ui/app_fixture.hpp"
#include "ui/idle_capture.hpp"

namespace veltro::ui {
namespace {

namespace fs = std::filesystem;
using testing::RunPosted;
using testing::WaitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One message as these tests compare it: the device it came from, its offset within the take, and
// its bytes. The defaulted equality lets EXPECT_EQ compare whole vectors of them.
struct Played {
  std::string Device;
  std::chrono::nanoseconds At;
  midi::Message Message;

  friend bool operator==(const Played&, const Played&) = default;
};

// GoogleTest picks up this overload to print a Played when an expectation fails. For example
// {"Keys", 1s, {0x80, 60, 0}} prints as "Keys @1000000000ns [ 128 60 0 ]", with each byte printed
// as an int rather than a char.
void PrintTo(const Played& p, std::ostream* os) {
  *os << p.Device << " @" << p.At.count() << "ns [";
  for (uint8_t b : p.Message.Bytes()) *os << " " << int(b);
  *os << " ]";
}

// Every message of the take, device by device, with its time in the take.
std::vector<Played> playedIn(const model::Recording& take) {
  // The order is device by device and then track order, not time across devices. Expected lists
  // must therefore name every Keys message before any Pads message.
  std::vector<Played> out;
  for (size_t d = 0; d < take.Devices.size(); ++d) {
    // Tracks[d] is indexed without a check, so the take must hold a track for each device it
    // lists.
    for (const auto& e : take.Tracks[d]) out.push_back({take.Devices[d].Name, e.Timestamp, e.Message});
  }
  return out;
}

// Adds to the shared app fixture two helpers that drive the fake driver and the device checkboxes.
class CaptureTest : public testing::AppFixture {
 protected:
  // Sends each message as received at base + its time.
  void play(Clock::time_point base, const std::vector<Played>& messages) {
    // Each message is pushed with an explicit receive time, so a test can place a performance
    // minutes in the past.
    for (const auto& m : messages) {
      const auto bytes = m.Message.Bytes();
      // A failed ASSERT here only leaves this helper. The test body goes on unless the caller
      // checks for a fatal failure.
      ASSERT_EQ(drv.Push(m.Device, {bytes.begin(), bytes.end()}, base + m.At), 1) << m.Device;
    }
  }

  // Clicks the box only while it is checked, so unticking a row twice is harmless. RunPosted then
  // lets the App see the change.
  void untick(int64_t row) {
    QCheckBox* box = app->Devices().Choice(row);
    ASSERT_NE(box, nullptr);
    if (box->isChecked()) box->click();
    RunPosted();
  }
};

TEST_F(CaptureTest, CaptureAfterPlayingWhileIdleGivesATakeOfTheLastPerformanceAtItsTimes) {
  state.Take.BPM = 96;
  state.Take.TimeSigNum = 3;
  state.Take.TimeSigDenom = 4;
  // The rows follow this order, so row 2 below is Drums.
  connectPorts({"Keys", "Pads", "Drums"});
  waitListening({"Keys", "Pads", "Drums"});
  untick(2);
  // Capture stays available with two of the three devices still ticked.
  EXPECT_TRUE(app->CaptureButton()->isEnabled());

  // The base is two minutes back, so every time in the list, up to 50 s after the base, lies in
  // the past.
  const Clock::time_point base = Clock::now() - 2min;
  // Capture keeps only the last performance, the one after the 40 s of silence. Its times are
  // rebased to its first kept message at 41 s: Pads at 41 s + 250 ms becomes 250 ms, and Pads at
  // 50 s becomes 9 s. The 0xF8 clock pulse and the unticked Drums note are dropped.
  play(base, {
                 // An earlier performance, 40 s of silence before the last one.
                 {"Keys", 0s, {0x90, 48, 80}},
                 {"Keys", 1s, {0x80, 48, 0}},
                 // The last one: a clock pulse is no music, the unticked drums are not kept.
                 {"Keys", 41s, {0x90, 60, 100}},
                 {"Pads", 41s + 250ms, {0xB0, 1, 64}},
                 {"Keys", 41s + 300ms, {0xF8}},
                 {"Drums", 41s + 400ms, {0x99, 36, 110}},
                 {"Keys", 42s, {0x80, 60, 0}},
                 {"Pads", 50s, {0x91, 72, 90}},
             });
  app->CaptureButton()->click();
  RunPosted();

  // The save dialog opens once, with a default file name.
  ASSERT_EQ(saveDialogs.size(), 1u);
  EXPECT_EQ(saveDialogs[0].Name, "recording.mid");
  // Completing the dialog with a path is what triggers the save recorded in saves.
  saveDialogs[0].Done((tempDir() / "played.mid").string());
  ASSERT_EQ(saves.size(), 1u);
  const model::Recording& take = saves[0].Take;
  // The captured take carries the tempo and time signature set in the state before any message was
  // played.
  EXPECT_EQ(take.Take, (model::TakeSettings{.BPM = 96, .TimeSigNum = 3, .TimeSigDenom = 4}));
  // Keys comes before Pads because playedIn groups by device.
  EXPECT_EQ(playedIn(take), (std::vector<Played>{
                                {"Keys", 0s, {0x90, 60, 100}},
                                {"Keys", 1s, {0x80, 60, 0}},
                                {"Pads", 250ms, {0xB0, 1, 64}},
                                {"Pads", 9s, {0x91, 72, 90}},
                            }));
  EXPECT_EQ(app->View().Status, "Saved to \"" + (tempDir() / "played.mid").string() + "\"");

  // Captured and saved: it is not offered a second time.
  app->CaptureButton()->click();
  RunPosted();
  // No new dialog opens: the performance saved a moment ago is no longer held for capture.
  EXPECT_EQ(saveDialogs.size(), 1u);
  EXPECT_EQ(app->View().Status, "Nothing was played to capture");
}

TEST_F(CaptureTest, TheViewShowsTheCapturedPerformanceInsteadOfThePreviousTakeWhileItIsNamed) {
  connectPorts({"Keys", "Pads"});
  // A normal take, saved below, so that the view first shows that take's single note.
  recordAndStop({{0x90, 50, 100}, {0x80, 50, 0}});
  saveDialogs[0].Done((tempDir() / "take.mid").string());
  ASSERT_TRUE(WaitUntil([&] { return app->Take()->Layout().Notes().size() == 1; }));
  waitListening({"Keys", "Pads"});

  // These Pads messages are played two seconds back, after the take has ended.
  play(Clock::now() - 2s, {{"Pads", 0s, {0x90, 62, 90}}, {"Pads", 500ms, {0x80, 62, 0}}});
  // The click is repeated until a second save dialog opens, so the test does not depend on when
  // the pushed messages reach the capture.
  ASSERT_TRUE(WaitUntil([&] {
    app->CaptureButton()->click();
    RunPosted();
    return saveDialogs.size() == 2;
  }));
  // While the captured performance waits for its name, the view shows its lane and its one note
  // from 0 to 500 ms, not the previous take.
  const TakeView& view = *app->Take();
  EXPECT_EQ(view.Layout().Lanes(), (std::vector<std::string>{"Pads"}));
  EXPECT_EQ(view.Layout().Notes(), (std::vector<NoteBar>{{0, 0, 62, 90, 0s, 500ms}}));
  EXPECT_FALSE(view.Recording());
}

TEST_F(CaptureTest, WithNothingPlayedCaptureSaysSoAndOpensNoDialog) {
  connectPorts({"Keys"});
  waitListening({"Keys"});
  // Both cases run in one fixture in turn. The second therefore also checks that the first left
  // nothing behind.
  const struct {
    const char* what;
    std::vector<std::vector<uint8_t>> sent;
  } cases[] = {
      {"nothing at all", {}},
      {"only clock and active sensing", {{0xF8}, {0xFE}, {0xF8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These pushes carry no explicit time.
    for (const auto& bytes : c.sent) drv.Push("Keys", bytes);
    ASSERT_TRUE(app->CaptureButton()->isEnabled());
    app->CaptureButton()->click();
    RunPosted();
    EXPECT_EQ(app->View().Status, "Nothing was played to capture");
    EXPECT_TRUE(saveDialogs.empty());
    // Neither an empty performance nor one of clock and active sensing alone starts an idle
    // journal.
    EXPECT_EQ(journalFiles(), std::vector<std::string>{}) << "nothing journaled either";
  }
  // Waits for at least two more port listings, so a full poll has run since the capture.
  const int listed = pollListings;
  ASSERT_TRUE(WaitUntil([&] { return pollListings > listed + 1; }));
  RunPosted();
  EXPECT_EQ(app->View().Status, "Nothing was played to capture") << "a poll does not take it back";
  // A note, which is music, returns the status to Ready.
  drv.Push("Keys", {0x90, 60, 100});
  ASSERT_TRUE(WaitUntil([&] { return app->View().Status == "Ready"; })) << "once something is played";
}

TEST_F(CaptureTest, CaptureHasAShortcutShownInItsTooltipAndIsOffDuringATake) {
  // The & marks C as the button's mnemonic in Qt.
  EXPECT_EQ(app->CaptureButton()->text(), QStringLiteral("&Capture"));
  EXPECT_EQ(app->CaptureButton()->toolTip(), QStringLiteral("Capture (Ctrl+Shift+R)"));
  connectPorts({"Keys"});
  waitListening({"Keys"});
  // One note, so the shortcut has something to capture and opens a dialog.
  drv.Push("Keys", {0x90, 60, 100});
  // Key events only reach the window's shortcuts while the window is active.
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(WaitUntil([&] { return saveDialogs.size() == 1; }));
  // Cancelling the dialog leads to the question whether to drop the performance. Answering Discard
  // drops it.
  saveDialogs[0].Done(std::nullopt);
  RunPosted();
  answer("Discard");

  // Starts a take with no count-in. Capture is off for as long as it runs.
  record("120", false);
  ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
  EXPECT_FALSE(app->CaptureButton()->isEnabled());
  app->StopButton()->click();
  RunPosted();
  EXPECT_TRUE(app->CaptureButton()->isEnabled());
}

TEST_F(CaptureTest, WhatIsPlayedWhileIdleIsJournaledUntilCapturedOrTheWindowCloses) {
  connectPorts({"Keys"});
  waitListening({"Keys"});
  EXPECT_EQ(journalFiles(), std::vector<std::string>{});
  drv.Push("Keys", {0x90, 60, 100});
  // No journal exists until the first note, then exactly one.
  ASSERT_EQ(journalFiles().size(), 1u) << "the first note starts its journal";
  app->CaptureButton()->click();
  RunPosted();
  ASSERT_EQ(saveDialogs.size(), 1u);
  saveDialogs[0].Done((tempDir() / "a.mid").string());
  EXPECT_EQ(journalFiles(), std::vector<std::string>{}) << "saved: its journal has served";

  // A new idle note after the save starts a new idle journal.
  drv.Push("Keys", {0x90, 62, 100});
  ASSERT_EQ(journalFiles().size(), 1u);
  record("120", false);
  // Once the take starts, the idle journal gives way and one file remains.
  EXPECT_EQ(journalFiles().size(), 1u) << "the take's own journal only";
  ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
  app->StopButton()->click();
  RunPosted();
  ASSERT_EQ(saveDialogs.size(), 2u);
  saveDialogs[1].Done((tempDir() / "b.mid").string());
  EXPECT_EQ(journalFiles(), std::vector<std::string>{});

  // Waits until idle listening is back and recording is offered again. Otherwise the next note
  // might go unheard.
  ASSERT_TRUE(WaitUntil([&] { return drv.ListenCount("Keys") == 1 && app->View().RecordEnabled; }));
  drv.Push("Keys", {0x90, 64, 100});
  ASSERT_EQ(journalFiles().size(), 1u);
  app->Close();
  // Closing removes the idle journal without asking.
  EXPECT_EQ(journalFiles(), std::vector<std::string>{}) << "closing the window drops what was played";
}

TEST_F(CaptureTest, ACrashWhileIdleLeavesWhatWasPlayedForTheRecoveryToOffer) {
  // An earlier run that played while idle and was killed: its journal stays.
  const fs::path aside = tempDir() / "earlier";
  {
    // This run writes to a folder of its own. Its files are moved into the app's journal folder
    // afterwards.
    auto earlier = journal::Journal::New({.Dir = aside, .OnFailure = {}});
    IdleCapture idle(earlier, {});
    // The tempo is written into the journal and comes back in the recovered take.
    idle.SetTempo({.BPM = 90, .TimeSigNum = 6, .TimeSigDenom = 8});
    const Clock::time_point base = Clock::now() - 5s;
    // The leading active sensing message is not counted or kept: the recovery reports 3 messages,
    // and the times start at the note at base + 1 s.
    idle.Keep("Keys", {{0xFE}, base, 0ns, {}});
    idle.Keep("Keys", {{0x90, 60, 100}, base + 1s, 0ns, {}});
    idle.Keep("Pads", {{0xB0, 7, 90}, base + 1500ms, 0ns, {}});
    idle.Keep("Keys", {{0x80, 60, 0}, base + 2s, 0ns, {}});
    // The journal is flushed and then dropped without a Discard, as a killed process would leave
    // it.
    earlier->Flush();
  }
  fs::create_directories(journalDir);
  // Each file is moved by name into the folder that OfferRecovery lists.
  for (const auto& e : fs::directory_iterator(aside)) fs::rename(e.path(), journalDir / e.path().filename());

  app->OfferRecovery();
  ASSERT_TRUE(WaitUntil([&] { return recoveries.size() == 1; }));
  ASSERT_EQ(recoveries[0].Journals.size(), 1u);
  // Devices are listed in the order they first played.
  EXPECT_EQ(recoveries[0].Journals[0].Devices, (std::vector<std::string>{"Keys", "Pads"}));
  EXPECT_EQ(recoveries[0].Journals[0].Messages, 3);
  recoveries[0].Done(RecoveryChoice::Recover, 0);
  ASSERT_TRUE(WaitUntil([&] { return saveDialogs.size() == 1; }));
  saveDialogs[0].Done((tempDir() / "recovered.mid").string());
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].Take.Take, (model::TakeSettings{.BPM = 90, .TimeSigNum = 6, .TimeSigDenom = 8}));
  // Times are rebased to the first kept note at base + 1 s. The note off at base + 2 s becomes 1
  // s, and the Pads control change at base + 1.5 s becomes 500 ms.
  EXPECT_EQ(playedIn(saves[0].Take), (std::vector<Played>{
                                         {"Keys", 0s, {0x90, 60, 100}},
                                         {"Keys", 1s, {0x80, 60, 0}},
                                         {"Pads", 500ms, {0xB0, 7, 90}},
                                     }));
}

TEST_F(CaptureTest, ARenewedJournalHoldsOnlyWhatCaptureCouldSaveAndGoesOnFromThere) {
  const fs::path dir = tempDir() / "renewed";
  {
    // A run that idles long enough for its journal to be renewed, then is killed.
    auto own = journal::Journal::New({.Dir = dir, .OnFailure = {}});
    IdleCapture idle(own, {});
    const Clock::time_point base = Clock::now() - 3min;
    // An earlier performance at 0 to 1 s, then 59 s of silence before the Pads note at one minute.
    idle.Keep("Keys", {{0x90, 48, 80}, base, 0ns, {}});
    idle.Keep("Keys", {{0x80, 48, 0}, base + 1s, 0ns, {}});
    idle.Keep("Pads", {{0x90, 60, 100}, base + 1min, 0ns, {}});
    idle.Keep("Keys", {{0xB0, 64, 127}, base + 1min + 500ms, 0ns, {}});
    // With 1h as the first argument the journal is not renewed. Journaled then identifies the
    // journal still in use.
    idle.RenewJournal(1h, 30s);
    const auto first = idle.Journaled();
    // With 0s it is renewed, and the same second argument is passed both times.
    idle.RenewJournal(0s, 30s);
    EXPECT_NE(idle.Journaled(), first) << "old enough: a journal of its own";
    // This message comes after the renewal and lands in the new journal.
    idle.Keep("Pads", {{0x80, 60, 0}, base + 1min + 2s, 0ns, {}});
    own->Flush();
  }

  const auto listed = journal::List(dir);
  ASSERT_TRUE(listed.has_value());
  // Renewing removed the first journal, so only the new one is listed.
  ASSERT_EQ(listed->size(), 1u) << "the first journal is gone";
  const auto take = journal::Recover((*listed)[0].Path);
  ASSERT_TRUE(take.has_value());
  // The earlier performance is gone, and the times are rebased to the Pads note at base + 1 min.
  // The Keys control change at +500 ms becomes 500 ms, and the Pads note off at +2 s becomes 2 s.
  // The order follows the take's device list.
  EXPECT_EQ(playedIn(*take), (std::vector<Played>{
                                 {"Keys", 500ms, {0xB0, 64, 127}},
                                 {"Pads", 0s, {0x90, 60, 100}},
                                 {"Pads", 2s, {0x80, 60, 0}},
                             }));
}

}  // namespace
}  // namespace veltro::ui
