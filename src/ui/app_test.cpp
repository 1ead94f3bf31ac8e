#include "ui/app.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <QLabel>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "export/export.hpp"
#include "ui/app_fixture.hpp"

namespace veltro::ui {
namespace {

namespace fs = std::filesystem;
using model::StateCountIn;
using model::StateIdle;
using model::StateRecording;
using testing::RunPosted;
using testing::SortedTexts;
using testing::WaitUntil;
using Rows = std::vector<DeviceRowView>;
using namespace std::chrono_literals;

const AppView kIdleNoTake{"Ready", "00:00.000", "-", true, false};

std::vector<midi::Message> messagesOf(const model::Recording& take, size_t device) {
  std::vector<midi::Message> out;
  for (const auto& e : take.Tracks.at(device)) out.push_back(e.Message);
  return out;
}


TEST(FormatElapsed, PadsEachFieldAndNeverWrapsTheMinutes) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const struct {
    nanoseconds in;
    const char* out;
  } cases[] = {
      {nanoseconds(0), "00:00.000"},
      {nanoseconds(-1), "00:00.000"},
      {milliseconds(-5000), "00:00.000"},
      {nanoseconds(999'999), "00:00.000"},
      {nanoseconds(999'999'999), "00:00.999"},
      {milliseconds(59'999), "00:59.999"},
      {milliseconds(61'500), "01:01.500"},
      {milliseconds(3'723'004), "62:03.004"},
      {std::chrono::minutes(100), "100:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatElapsed(c.in), c.out) << c.in.count() << " ns";
}

using AppTest = testing::AppFixture;

TEST_F(AppTest, BeforeTheFirstPollTheWindowIsReadyWithBothButtonsDisabledAndNoRows) {
  drv.AddPort("Keys");
  app->StartPolling();
  RunPosted();
  EXPECT_EQ(app->View(), (AppView{"Ready", "00:00.000", "-", false, false}));
  EXPECT_EQ(app->Devices().Rows(), Rows{});
  EXPECT_EQ(SortedTexts(window.centralWidget()),
            (std::vector<std::string>{"-", "00:00.000", "Bar / Beat:", "Elapsed:", "Ready", "[Record]", "[Stop]"}));
}

TEST_F(AppTest, IdlePollingFollowsThePortList) {
  app->StartPolling();
  ASSERT_TRUE(WaitUntil([&] { return app->View().Status == "No MIDI device connected"; }));
  EXPECT_EQ(app->View(), (AppView{"No MIDI device connected", "00:00.000", "-", false, false}));

  drv.AddPort("Keys");
  drv.AddPort("Pads");
  ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  EXPECT_EQ(app->View(), kIdleNoTake);
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorIdle, false}, {"Pads", IndicatorIdle, false}}));

  drv.SetPorts({});
  ASSERT_TRUE(WaitUntil([&] { return !app->View().RecordEnabled; }));
  EXPECT_EQ(app->View().Status, "No MIDI device connected");
  EXPECT_EQ(app->Devices().Rows(), Rows{});
}

TEST_F(AppTest, AWholeTakeWithCountInDrivesTheButtonsLabelsAndRows) {
  connectPorts({"Keys", "Pads"});
  record("120", true);  // a count-in of two seconds
  RunPosted();
  EXPECT_EQ(rec->State(), StateCountIn);
  EXPECT_EQ(app->View().Status, "Count-in...");
  EXPECT_FALSE(app->View().RecordEnabled);
  EXPECT_TRUE(app->View().StopEnabled);
  ASSERT_TRUE(WaitUntil([&] { return app->View().BarBeat != "-"; }));
  EXPECT_THAT(app->View().BarBeat, ::testing::MatchesRegex("count-in [1-4]/4"));
  EXPECT_EQ(app->View().Elapsed, "00:00.000");

  ASSERT_TRUE(WaitUntil([&] { return app->View().Status == "Recording..."; }));
  EXPECT_FALSE(app->View().RecordEnabled);
  EXPECT_TRUE(app->View().StopEnabled);
  ASSERT_TRUE(WaitUntil([&] { return std::regex_match(app->View().BarBeat, std::regex("([2-9]|\\d\\d+) / [1-4]")); }));

  waitListening({"Keys", "Pads"});
  drv.Push("Pads", {0x90, 64, 90});
  RunPosted();
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorIdle, false}, {"Pads", IndicatorLit, false}}));
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows()[1].Fill == IndicatorIdle; }));
  ASSERT_TRUE(WaitUntil([&] { return app->View().Elapsed != "00:00.000"; }));
  EXPECT_THAT(app->View().Elapsed, ::testing::MatchesRegex("00:0[0-9]\\.[0-9]{3}"));

  app->StopButton()->click();
  RunPosted();
  EXPECT_EQ(rec->State(), StateIdle);
  EXPECT_EQ(app->View(), kIdleNoTake);
  ASSERT_EQ(saveDialogs.size(), 1u);
  EXPECT_EQ(saveDialogs[0].Parent, &window);
  EXPECT_EQ(saveDialogs[0].StartDir, "");
  EXPECT_TRUE(errors.empty());
}

TEST_F(AppTest, TheBarAndBeatLabelCountsFromTheTimeSignatureReadAtEachBeat) {
  connectPorts({"Keys"});
  record("120", false);
  RunPosted();
  ASSERT_EQ(rec->State(), StateRecording);
  EXPECT_EQ(app->View().BarBeat, "-");  // no metronome, no beats

  const auto cb = app->RecorderCallbacks();
  const struct {
    int64_t num, beat;
    bool countIn;
    const char* text;
  } cases[] = {
      {4, 0, true, "count-in 1/4"}, {4, 3, true, "count-in 4/4"}, {4, 4, false, "2 / 1"},
      {3, 7, false, "3 / 2"},       {12, 0, true, "count-in 1/12"}, {0, 5, false, "6 / 1"},
      {-2, 5, false, "6 / 1"},      {0, 0, true, "count-in 1/1"},
  };
  for (const auto& c : cases) {
    state.TimeSigNum = c.num;
    cb.OnBeat(c.beat, false, c.countIn);
    RunPosted();
    EXPECT_EQ(app->View().BarBeat, c.text) << "beat " << c.beat << " of " << c.num;
  }

  app->StopButton()->click();
  cb.OnBeat(9, true, false);  // a beat that was under way when Stop came
  RunPosted();
  EXPECT_EQ(app->View().BarBeat, "-");
}

TEST_F(AppTest, RightAfterStopRecordIsEnabledUntilTheNextIdlePollFindsNoPort) {
  connectPorts({"Keys"});
  record("120", false);
  waitListening({"Keys"});
  drv.RemovePort("Keys");
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows() == Rows{{"Keys (disconnected)", IndicatorGone, true}}; }));

  app->StopButton()->click();
  RunPosted();
  EXPECT_EQ(app->View(), kIdleNoTake);
  ASSERT_TRUE(WaitUntil([&] { return !app->View().RecordEnabled; }));
  EXPECT_EQ(app->View().Status, "No MIDI device connected");
  EXPECT_EQ(app->Devices().Rows(), Rows{});
}

TEST_F(AppTest, ALateIdlePollNeitherEnablesRecordNorRebuildsTheRowsOfATakeJustStarted) {
  connectPorts({"Keys"});
  closePollGate();
  waitPollerHeld();  // it has listed ["Keys"] and not yet posted

  drv.AddPort("Pads");
  record("120", false);
  RunPosted();
  ASSERT_EQ(rec->State(), StateRecording);
  const Rows takeRows{{"Keys", IndicatorIdle, false}, {"Pads", IndicatorIdle, false}};
  EXPECT_EQ(app->Devices().Rows(), takeRows);

  openPollGate();
  // The elapsed time is posted by a later pass, so the stale one has run.
  ASSERT_TRUE(WaitUntil([&] { return app->View().Elapsed != "00:00.000"; }));
  EXPECT_EQ(app->View().Status, "Recording...");
  EXPECT_FALSE(app->View().RecordEnabled);
  EXPECT_EQ(app->Devices().Rows(), takeRows);
}

TEST_F(AppTest, ConfirmingWithoutAnyPortKeepsTheSettingsAndSaysNoDeviceIsAvailable) {
  connectPorts({"Keys"});
  app->RecordButton()->click();
  drv.RemovePort("Keys");
  confirmSettings("300", false);
  RunPosted();
  EXPECT_EQ(rec->State(), StateIdle);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Parent, &window);
  EXPECT_EQ(errors[0].Text, "no MIDI device available");
  EXPECT_EQ(state.BPM, 300);
  EXPECT_FALSE(state.MetronomeEnabled);
}

TEST_F(AppTest, ARefusedStartIsShownAfterTheRowsWereRebuiltFromTheFreshList) {
  connectPorts({"Keys"});
  app->RecordButton()->click();
  ASSERT_TRUE(rec->Start({"Keys"}, {}));  // a take that the window did not start
  drv.AddPort("Pads");
  confirmSettings("120", false);
  RunPosted();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].Text, "recorder already active");
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorIdle, false}, {"Pads", IndicatorIdle, false}}));
}

TEST_F(AppTest, ACaptureThatOpensNoPortIsReportedInAnErrorDialogOverTheWindow) {
  connectPorts({"Keys"});
  drv.FailOpen("Keys", "device busy");
  record("120", false);
  ASSERT_TRUE(WaitUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0].Parent, &window);
  EXPECT_THAT(errors[0].Text, ::testing::HasSubstr("device busy"));
  EXPECT_EQ(rec->State(), StateRecording);  // the take goes on; Stop ends it
}

TEST_F(AppTest, SavingHandsTheTakeToTheSaveFunctionAndRemembersTheFolder) {
  connectPorts({"Keys"});
  recordAndStop({{0x90, 60, 100}, {0x80, 60, 0}});
  ASSERT_EQ(saveDialogs.size(), 1u);
  const fs::path dir = tempDir();
  saveDialogs[0].Done((dir / "my take").string());  // used as chosen: no suffix added

  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].Path, (dir / "my take").string());
  EXPECT_EQ(messagesOf(saves[0].Take, 0), (std::vector<midi::Message>{{0x90, 60, 100}, {0x80, 60, 0}}));
  EXPECT_EQ(state.LastDir, dir.string());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(saveDialogs.size(), 1u);
}

TEST_F(AppTest, AFailedSaveShowsItsErrorThenAsksAgainForTheSameTake) {
  connectPorts({"Keys"});
  int attempts = 0;
  saveResult = [&](const std::string&, const model::Recording&) -> Status {
    if (++attempts == 1) return Fail("writing to midi file \"x\" failed: disk full");
    return Ok();
  };
  recordAndStop({{0x90, 60, 100}});
  const fs::path first = tempDir() / "a";
  fs::create_directories(first);
  saveDialogs[0].Done((first / "take.mid").string());

  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Parent, &window);
  EXPECT_EQ(errors[0].Text, "writing to midi file \"x\" failed: disk full");
  EXPECT_EQ(state.LastDir, first.string());
  EXPECT_EQ(saveDialogs.size(), 1u) << "the dialog comes back only after the message";

  errors[0].Closed();
  ASSERT_EQ(saveDialogs.size(), 2u);
  EXPECT_EQ(saveDialogs[1].StartDir, first.string());
  saveDialogs[1].Done((first / "again.mid").string());
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[1].Path, (first / "again.mid").string());
  EXPECT_EQ(messagesOf(saves[1].Take, 0), (std::vector<midi::Message>{{0x90, 60, 100}}));
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(saveDialogs.size(), 2u);
}

TEST_F(AppTest, TheRealWriterIntoAFolderThatCannotBeCreatedShowsItsTextAndOffersTheDialogAgain) {
  connectPorts({"Keys"});
  saveResult = smfexport::Write;
  recordAndStop({{0x90, 60, 100}});
  // Root may write anywhere; a path under a regular file fails for everyone.
  const fs::path blocker = tempDir() / "not-a-folder";
  std::ofstream(blocker) << "x";
  const std::string path = (blocker / "take.mid").string();
  saveDialogs[0].Done(path);

  ASSERT_EQ(errors.size(), 1u);
  const auto expected = smfexport::Write(path, saves[0].Take);
  ASSERT_FALSE(expected);
  EXPECT_EQ(errors[0].Text, expected.error().Text());
  errors[0].Closed();
  ASSERT_EQ(saveDialogs.size(), 2u);
  EXPECT_EQ(saveDialogs[1].StartDir, "") << "LastDir names a file now, which cannot be listed";
}

TEST_F(AppTest, TheRealWriterRefusesAFifoLeavesItAndOffersTheDialogAgain) {
  connectPorts({"Keys"});
  saveResult = smfexport::Write;
  recordAndStop({{0x90, 60, 100}});
  const fs::path fifo = tempDir() / "take.mid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  saveDialogs[0].Done(fifo.string());

  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text, "cannot write \"" + fifo.string() + "\": it is not a regular file");
  EXPECT_TRUE(fs::is_fifo(fifo));
  errors[0].Closed();
  EXPECT_EQ(saveDialogs.size(), 2u);
}

TEST_F(AppTest, CancellingTheSaveDialogDropsTheTakeSilently) {
  connectPorts({"Keys"});
  state.LastDir = "/somewhere/earlier";
  recordAndStop({{0x90, 60, 100}});
  saveDialogs[0].Done(std::nullopt);
  EXPECT_TRUE(saves.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(saveDialogs.size(), 1u);
  EXPECT_EQ(state.LastDir, "/somewhere/earlier");
}

TEST_F(AppTest, StopDuringTheCountInStillOffersTheEmptyTake) {
  connectPorts({"Keys", "Pads"});
  record("20", true);  // three seconds a beat
  RunPosted();
  ASSERT_EQ(rec->State(), StateCountIn);
  app->StopButton()->click();
  RunPosted();
  ASSERT_EQ(saveDialogs.size(), 1u);
  saveDialogs[0].Done("/tmp/x.mid");
  ASSERT_EQ(saves.size(), 1u);
  const model::Recording& take = saves[0].Take;
  ASSERT_EQ(take.Devices.size(), 2u);
  EXPECT_EQ(take.Devices[0].Name, "Keys");
  EXPECT_EQ(take.Devices[1].Name, "Pads");
  EXPECT_TRUE(take.Tracks[0].empty());
  EXPECT_TRUE(take.Tracks[1].empty());
  EXPECT_EQ(take.BPM, 20);
}

TEST_F(AppTest, TheSaveDialogStartsInLastDirOnlyWhenThatFolderCanBeListed) {
  connectPorts({"Keys"});
  const fs::path dir = tempDir();
  std::ofstream(dir / "file") << "x";
  const struct {
    std::string lastDir, startDir;
  } cases[] = {
      {"", ""},
      {dir.string(), dir.string()},
      {(dir / "deleted").string(), ""},
      {(dir / "file").string(), ""},
  };
  for (const auto& c : cases) {
    state.LastDir = c.lastDir;
    saveDialogs.clear();
    recordAndStop({});
    ASSERT_EQ(saveDialogs.size(), 1u);
    EXPECT_EQ(saveDialogs[0].StartDir, c.startDir) << "LastDir " << c.lastDir;
    saveDialogs[0].Done(std::nullopt);
    ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  }
}

TEST_F(AppTest, CloseStopsThePollingOnceAndForAll) {
  connectPorts({"Keys"});
  app->Close();
  app->Close();
  std::this_thread::sleep_for(150ms);  // a pass under way may still finish
  const int settled = pollListings;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pollListings, settled);
}

TEST(Window, ACloseRequestRunsTheInterceptWhichClosesForRealWithCloseNow) {
  Window window(QStringLiteral("Veltro"));
  EXPECT_EQ(window.windowTitle(), "Veltro");
  int intercepted = 0;
  bool agree = false;
  window.SetCloseIntercept([&] {
    ++intercepted;
    if (agree) window.CloseNow();
  });
  window.show();
  EXPECT_FALSE(window.close());
  EXPECT_EQ(intercepted, 1);
  EXPECT_TRUE(window.isVisible());

  agree = true;
  EXPECT_TRUE(window.close());
  EXPECT_EQ(intercepted, 2);
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace veltro::ui
