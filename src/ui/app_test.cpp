/*
 * Drives the App window through whole takes, using the fixture's port driver and recorder, and
 * checks the view, device rows, dialogs, saves and journal files at each step. Most tests connect
 * ports, start a take with record or recordAndStop, then answer the save dialogs, questions and
 * error boxes that the fixture collects. RunPosted is called so that work posted to the UI thread
 * has landed before anything is checked. WaitUntil covers what the polling thread and the recorder
 * do on their own. Free-standing tests pin down formatElapsed, DiscardTakeQuestion, the question
 * dialog and the window's close intercept.
 */
#include "ui/app.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <QLabel>
#include <QMessageBox>

#include <signal.h>
#include <sys/resource.h>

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

// The idle view after a poll has found a port: Ready, zero elapsed, no bar, Record enabled and
// Stop disabled.
const AppView kIdleNoTake{"Ready", "00:00.000", "-", true, false};

// Collects one device's recorded messages without their times; at() throws if the device index is
// past the take's tracks.
std::vector<midi::Message> messagesOf(const model::Recording& take, size_t device) {
  std::vector<midi::Message> out;
  for (const auto& e : take.Tracks.at(device)) out.push_back(e.Message);
  return out;
}

// Truncates rather than rounds, so 999'999 ns shows .000. Minutes never wrap into hours: 3'723'004
// ms is 62 min, 3 s and 4 ms, which gives 62:03.004. Negative lengths show as zero.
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

// Until a poll result has been handled, Record stays disabled and no row exists, even though Keys
// is present.
TEST_F(AppTest, BeforeTheFirstPollTheWindowIsReadyWithBothButtonsDisabledAndNoRows) {
  drv.AddPort("Keys");
  app->StartWatching();
  RunPosted();
  EXPECT_EQ(app->View(), (AppView{"Ready", "00:00.000", "-", false, false}));
  EXPECT_EQ(app->Devices().Rows(), Rows{});
  EXPECT_EQ(SortedTexts(window.centralWidget()),
            (std::vector<std::string>{"-", "00:00.000", "Bar / Beat:", "Elapsed:", "Ready", "[&Capture]", "[&Record]",
                                      "[&Stop]"}));
}

TEST_F(AppTest, IdlePollingFollowsThePortList) {
  app->StartWatching();
  // With no port, the first poll says so and keeps Record disabled.
  ASSERT_TRUE(WaitUntil([&] { return app->View().Status == "No MIDI device connected"; }));
  EXPECT_EQ(app->View(), (AppView{"No MIDI device connected", "00:00.000", "-", false, false}));

  drv.AddPort("Keys");
  drv.AddPort("Pads");
  ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  EXPECT_EQ(app->View(), kIdleNoTake);
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorIdle, false}, {"Pads", IndicatorIdle, false}}));

  // Emptying the port list takes the rows away again and disables Record.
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
  // Beats reach the label through PostToUi from the recorder's side, so the label is polled rather
  // than checked once.
  ASSERT_TRUE(WaitUntil([&] { return app->View().BarBeat != "-"; }));
  EXPECT_THAT(app->View().BarBeat, ::testing::MatchesRegex("count-in [1-4]/4"));
  EXPECT_EQ(app->View().Elapsed, "00:00.000");

  ASSERT_TRUE(WaitUntil([&] { return app->View().Status == "Recording..."; }));
  EXPECT_FALSE(app->View().RecordEnabled);
  EXPECT_TRUE(app->View().StopEnabled);
  // Beats are counted from the start of the count-in. With a one-bar count-in of four beats, the
  // first recorded beat is beat 4, which shows as 2.1, so the pattern accepts only bars from 2 up.
  ASSERT_TRUE(WaitUntil([&] { return std::regex_match(app->View().BarBeat, std::regex("([2-9]|\\d\\d+)\\.[1-4]")); }));

  waitListening({"Keys", "Pads"});
  drv.Push("Pads", {0x90, 64, 90});
  RunPosted();
  // A message lights its device's row at once; the row dims back to idle by itself afterwards.
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorIdle, false}, {"Pads", IndicatorLit, false}}));
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows()[1].Fill == IndicatorIdle; }));
  ASSERT_TRUE(WaitUntil([&] { return app->View().Elapsed != "00:00.000"; }));
  EXPECT_THAT(app->View().Elapsed, ::testing::MatchesRegex("00:0[0-9]\\.[0-9]{3}"));

  app->StopButton()->click();
  RunPosted();
  EXPECT_EQ(rec->State(), StateIdle);
  const AppView stopped = app->View();
  // Stop writes formatElapsed of the take's length into Elapsed, and the idle state keeps it there
  // while the bar label goes back to "-".
  EXPECT_EQ(stopped, (AppView{"Ready", stopped.Elapsed, "-", true, false}));
  EXPECT_THAT(stopped.Elapsed, ::testing::MatchesRegex("00:0[0-9]\\.[0-9]{3}")) << "the take's length stays";
  EXPECT_NE(stopped.Elapsed, "00:00.000");
  ASSERT_EQ(saveDialogs.size(), 1u);
  EXPECT_EQ(saveDialogs[0].Parent, &window);
  // An empty LastDir gives an empty start folder.
  EXPECT_EQ(saveDialogs[0].StartDir, "");
  EXPECT_TRUE(errors.empty());
}

TEST_F(AppTest, TheBarAndBeatLabelCountsFromTheTimeSignatureReadAtEachBeat) {
  connectPorts({"Keys"});
  record("120", false);
  RunPosted();
  ASSERT_EQ(rec->State(), StateRecording);
  EXPECT_EQ(app->View().BarBeat, "-");  // no metronome, no beats

  // Calls the beat callback directly, so each case controls the beat number and the count-in flag.
  const auto cb = app->RecorderCallbacks();
  const struct {
    int64_t num, beat;
    bool countIn;
    const char* text;
  } cases[] = {
      {4, 0, true, "count-in 1/4"},   {4, 3, true, "count-in 4/4"}, {4, 4, false, "2.1"},  {3, 7, false, "3.2"},
      {12, 0, true, "count-in 1/12"}, {0, 5, false, "6.1"},         {-2, 5, false, "6.1"}, {0, 0, true, "count-in 1/1"},
  };
  // updateBarBeat reads TimeSigNum at each beat and shows beat / n + 1 as the bar and beat % n + 1
  // as the beat. With 3 to the bar, beat 7 gives 3.2. A count of 0 or -2 is taken as 1, so beat 5
  // gives 6.1.
  for (const auto& c : cases) {
    state.Take.TimeSigNum = c.num;
    cb.OnBeat(c.beat, false, c.countIn);
    RunPosted();
    EXPECT_EQ(app->View().BarBeat, c.text) << "beat " << c.beat << " of " << c.num;
  }

  app->StopButton()->click();
  cb.OnBeat(9, true, false);  // a beat that was under way when Stop came
  RunPosted();
  // The posted text is dropped because the recorder is idle by the time it runs, so the reset to
  // "-" stands.
  EXPECT_EQ(app->View().BarBeat, "-");
}

TEST_F(AppTest, RightAfterStopRecordIsEnabledUntilTheNextIdlePollFindsNoPort) {
  connectPorts({"Keys"});
  record("120", false);
  waitListening({"Keys"});
  drv.RemovePort("Keys");
  // A port removed mid-take keeps its row, marked gone, beside its lane.
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows() == Rows{{"Keys (disconnected)", IndicatorGone, true}}; }));

  app->StopButton()->click();
  RunPosted();
  EXPECT_EQ(app->View(), (AppView{"Ready", app->View().Elapsed, "-", true, false}));
  // Stop enables Record straight away. Only the next idle poll, which finds no port, disables it
  // and clears the rows.
  ASSERT_TRUE(WaitUntil([&] { return !app->View().RecordEnabled; }));
  EXPECT_EQ(app->View().Status, "No MIDI device connected");
  EXPECT_EQ(app->Devices().Rows(), Rows{});
}

TEST_F(AppTest, ALateIdlePollNeitherEnablesRecordNorRebuildsTheRowsOfATakeJustStarted) {
  connectPorts({"Keys"});
  // The poller is held after listing only Keys. Pads is then added and the take starts with both,
  // so the held listing is stale when it is released.
  closePollGate();
  waitPollerHeld();  // it has listed ["Keys"] and not yet posted

  drv.AddPort("Pads");
  record("120", false);
  RunPosted();
  ASSERT_EQ(rec->State(), StateRecording);
  const Rows takeRows{{"Keys", IndicatorIdle, false}, {"Pads", IndicatorIdle, false}};
  EXPECT_EQ(app->Devices().Rows(), takeRows);

  const int held = pollListings;
  openPollGate();
  // A later listing has begun, so the stale one has been handed over.
  ASSERT_TRUE(WaitUntil([&] { return pollListings > held; }));
  RunPosted();
  ASSERT_TRUE(WaitUntil([&] { return app->View().Elapsed != "00:00.000"; }));
  EXPECT_EQ(app->View().Status, "Recording...");
  EXPECT_FALSE(app->View().RecordEnabled);
  // The stale listing neither re-enables Record nor replaces the take's rows.
  EXPECT_EQ(app->Devices().Rows(), takeRows);
}

TEST_F(AppTest, ConfirmingWithoutAnyPortKeepsTheSettingsAndSaysNoDeviceIsAvailable) {
  connectPorts({"Keys"});
  app->RecordButton()->click();
  // Removed after the tempo dialog has opened, so startTake finds no port when the settings are
  // confirmed.
  drv.RemovePort("Keys");
  confirmSettings("300", false);
  RunPosted();
  EXPECT_EQ(rec->State(), StateIdle);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Parent, &window);
  EXPECT_EQ(errors[0].Text, "no MIDI device available");
  // The confirmed tempo and metronome choice are kept although no take starts.
  EXPECT_EQ(state.Take.BPM, 300);
  EXPECT_FALSE(state.Take.Metronome);
}

TEST_F(AppTest, ARefusedStartIsShownAfterTheRowsWereRebuiltFromTheFreshList) {
  connectPorts({"Keys"});
  app->RecordButton()->click();
  // Started outside the window, so the window's own Start is refused. startTake has already set
  // the rows from the fresh list of Keys and Pads by then.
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
  // The take starts, but opening Keys fails. The error arrives later, from the take, so it is
  // waited for.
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
  saveDialogs[0].Done((dir / "my take.mid").string());

  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].Path, (dir / "my take.mid").string());
  EXPECT_EQ(messagesOf(saves[0].Take, 0), (std::vector<midi::Message>{{0x90, 60, 100}, {0x80, 60, 0}}));
  // The folder of the saved file becomes LastDir for the next dialog.
  EXPECT_EQ(state.LastDir, dir.string());
  EXPECT_TRUE(errors.empty());
  // A successful save opens no further dialog.
  EXPECT_EQ(saveDialogs.size(), 1u);
}

TEST_F(AppTest, ANameTypedWithoutTheMidiExtensionGetsIt) {
  connectPorts({"Keys"});
  const fs::path dir = tempDir();
  const struct {
    std::string typed, saved;
  } cases[] = {
      {"take44", "take44.mid"}, {"Song 1.2", "Song 1.2.mid"}, {"take.mid", "take.mid"},
      {"TAKE.MID", "TAKE.MID"}, {"take.midi", "take.midi"},
  };
  // .mid is appended unless the name already ends in .mid, in any case, or in .midi.
  for (const auto& c : cases) {
    saves.clear();
    saveDialogs.clear();
    recordAndStop({{0x90, 60, 100}});
    ASSERT_EQ(saveDialogs.size(), 1u);
    saveDialogs[0].Done((dir / c.typed).string());
    ASSERT_EQ(saves.size(), 1u) << c.typed;
    EXPECT_EQ(saves[0].Path, (dir / c.saved).string());
    // Each round waits for Record to be enabled again before the next take.
    ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  }
}

TEST_F(AppTest, AFailedSaveShowsItsErrorThenAsksAgainForTheSameTake) {
  connectPorts({"Keys"});
  int attempts = 0;
  saveResult = [&](const std::string&, const model::Recording&) -> Status {
    // Only the first save fails, so the reopened dialog can succeed.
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
  EXPECT_EQ(state.LastDir, "") << "remembered only once a take is saved there";
  EXPECT_EQ(saveDialogs.size(), 1u) << "the dialog comes back only after the message";
  // The first dialog offered recording.mid as the name.
  EXPECT_EQ(saveDialogs[0].Name, "recording.mid");

  // Closing the error box is what reopens the save dialog, in the failed file's folder and with
  // its name.
  errors[0].Closed();
  ASSERT_EQ(saveDialogs.size(), 2u);
  EXPECT_EQ(saveDialogs[1].StartDir, first.string());
  EXPECT_EQ(saveDialogs[1].Name, "take.mid") << "the name the user typed";
  saveDialogs[1].Done((first / "again.mid").string());
  EXPECT_EQ(state.LastDir, first.string());
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[1].Path, (first / "again.mid").string());
  EXPECT_EQ(messagesOf(saves[1].Take, 0), (std::vector<midi::Message>{{0x90, 60, 100}}));
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(saveDialogs.size(), 2u);
}

TEST_F(AppTest, AFailedRealSaveSaysInOneSentenceWhyAndTheDialogComesBackWithTheTypedName) {
  connectPorts({"Keys"});
  saveResult = smfexport::Write;
  // Root may write anywhere; these fail for everyone.
  const fs::path dir = tempDir();
  std::ofstream(dir / "not-a-folder") << "x";
  fs::create_directories(dir / "a-folder.mid");
  // Each case gives a path the real writer rejects, the reason its message ends with, and the
  // reopened dialog's start folder. That folder is empty where the failed path's folder cannot be
  // listed, and is the folder itself where it can.
  const struct {
    fs::path path;
    std::string reason;
    std::string startDir;  // of the dialog that comes back
  } cases[] = {
      {dir / "not-a-folder" / "take.mid", "not a directory", ""},
      {dir / "missing" / "take.mid", "no such file or directory", ""},
      {dir / "a-folder.mid", "it is not a regular file", dir.string()},
      // The folder is there; the kernel's own file system takes no files.
      {"/proc/mytake.mid", "no file can be created in the folder \"/proc\"", ""},
  };
  for (const auto& c : cases) {
    saveDialogs.clear();
    errors.clear();
    // Cleared so that the reopened dialog's start folder can come only from the failed path.
    state.LastDir.clear();  // no folder saved into yet
    recordAndStop({{0x90, 60, 100}});
    ASSERT_EQ(saveDialogs.size(), 1u);
    saveDialogs[0].Done(c.path.string());
    ASSERT_EQ(errors.size(), 1u) << c.path;
    EXPECT_EQ(errors[0].Text, "cannot write \"" + c.path.string() + "\": " + c.reason);
    errors[0].Closed();
    ASSERT_EQ(saveDialogs.size(), 2u);
    EXPECT_EQ(saveDialogs[1].StartDir, c.startDir) << c.path;
    EXPECT_EQ(saveDialogs[1].Name, c.path.filename().string());
    // Saving to a plain file ends the flow without a second error.
    saveDialogs[1].Done((dir / "saved.mid").string());
    EXPECT_EQ(errors.size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  }
}

TEST_F(AppTest, TheRealWriterRefusesAFifoLeavesItAndOffersTheDialogAgain) {
  connectPorts({"Keys"});
  saveResult = smfexport::Write;
  recordAndStop({{0x90, 60, 100}});
  const fs::path fifo = tempDir() / "take.mid";
  // mkfifo returns 0 on success, leaving a FIFO exactly where the take would be written.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  saveDialogs[0].Done(fifo.string());

  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text, "cannot write \"" + fifo.string() + "\": it is not a regular file");
  // The writer leaves the FIFO in place.
  EXPECT_TRUE(fs::is_fifo(fifo));
  errors[0].Closed();
  EXPECT_EQ(saveDialogs.size(), 2u);
}

TEST_F(AppTest, AWriteThatFailsMidwayGivesTheSystemsReasonOnce) {
  connectPorts({"Keys"});
  const fs::path path = tempDir() / "take.mid";
  // A file-size limit fails the write as a full disk would, with EFBIG.
  saveResult = [&](const std::string& p, const model::Recording& take) -> Status {
    journal->Flush();  // the journal's own writes stay clear of the limit
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // A 10-byte limit lets the file be created but stops the write partway.
    small.rlim_cur = 10;
    // SIGXFSZ is ignored so that going over the limit fails the write with EFBIG instead of ending
    // the process.
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    ::setrlimit(RLIMIT_FSIZE, &small);
    Status st = smfexport::Write(p, take);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    return st;
  };
  recordAndStop({{0x90, 60, 100}});
  saveDialogs[0].Done(path.string());
  ASSERT_EQ(errors.size(), 1u);
  // The reason appears once, in the system's words.
  EXPECT_EQ(errors[0].Text, "cannot write \"" + path.string() + "\": file too large");
}

TEST_F(AppTest, AfterASaveTheStatusLineSaysWhereTheTakeWentUntilTheNextTake) {
  connectPorts({"Keys"});
  recordAndStop({{0x90, 60, 100}});
  const fs::path path = tempDir() / "my \"take\".mid";
  saveDialogs[0].Done(path.string());
  // Quotes inside the path are escaped with a backslash within the quoted path of the status note.
  const std::string note = "Saved to \"" + tempDir().string() + "/my \\\"take\\\".mid\"";
  EXPECT_EQ(app->View(), (AppView{note, app->View().Elapsed, "-", true, false}));
  const int polled = pollListings;
  // Two more listings mean at least one whole poll ran after the save, and that poll must not
  // replace the note.
  ASSERT_TRUE(WaitUntil([&] { return pollListings >= polled + 2; }));
  RunPosted();
  EXPECT_EQ(app->View().Status, note) << "the idle polling keeps it";

  // startTake clears savedNote_, so a new take drops the note.
  record("120", false);
  RunPosted();
  EXPECT_EQ(app->View().Status, "Recording...");
  app->StopButton()->click();
  RunPosted();
  EXPECT_EQ(app->View().Status, "Ready");
  saveDialogs[1].Done(std::nullopt);
  // Cancelling and then discarding the second take leaves Ready, with no note.
  answer("Discard");
  RunPosted();
  EXPECT_EQ(app->View().Status, "Ready") << "a dropped take says nothing";
}

TEST_F(AppTest, CancellingTheSaveDialogAsksBeforeTheTakeAndItsJournalAreDropped) {
  connectPorts({"Keys", "Pads"});
  state.LastDir = "/somewhere/earlier";
  // Three messages over two devices, which the question counts.
  recordAndStop({{0x90, 60, 100}, {0x80, 60, 0}, {0xB0, 64, 127}});
  saveDialogs[0].Done(std::nullopt);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].Parent, &window);
  // The take lasted well under ten seconds, however loaded the machine.
  EXPECT_THAT(questions[0].Asked.Text,
              ::testing::MatchesRegex("Discard this take\\? 2 devices, 3 messages, 00:0[0-9]"));
  EXPECT_EQ(questions[0].Asked.Answers, (std::vector<std::string>{"Discard", "Save\xE2\x80\xA6"}));
  // The second answer, Save, is the safe one given by Enter, Escape or closing the box.
  EXPECT_EQ(questions[0].Asked.Safe, 1u);
  EXPECT_EQ(journalFiles().size(), 1u) << "nothing is lost while the question is open";

  answer("Save\xE2\x80\xA6");
  ASSERT_EQ(saveDialogs.size(), 2u);
  // The old LastDir is not offered as the start folder here; the name is the default one.
  EXPECT_EQ(saveDialogs[1].StartDir, "");
  EXPECT_EQ(saveDialogs[1].Name, "recording.mid");
  saveDialogs[1].Done(std::nullopt);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(journalFiles().size(), 1u);

  // Discarding ends the flow: Done discards the journaled take, nothing is saved, and LastDir
  // keeps its old value.
  answer("Discard");
  EXPECT_TRUE(saves.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(saveDialogs.size(), 2u);
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_EQ(state.LastDir, "/somewhere/earlier");
  EXPECT_EQ(journalFiles(), std::vector<std::string>{});
}

TEST_F(AppTest, SaveAfterTheQuestionReturnsToTheFolderAndNameOfTheDialogBefore) {
  connectPorts({"Keys"});
  int attempts = 0;
  saveResult = [&](const std::string&, const model::Recording&) -> Status {
    if (++attempts == 1) return Fail("cannot write \"x\": no space left on device");
    return Ok();
  };
  const fs::path dir = tempDir();
  recordAndStop({{0x90, 60, 100}});
  saveDialogs[0].Done((dir / "first try.mid").string());
  errors[0].Closed();
  saveDialogs[1].Done(std::nullopt);
  // After a failed save and a cancelled dialog, choosing Save opens a third dialog with the first
  // try's folder and name.
  answer("Save\xE2\x80\xA6");
  ASSERT_EQ(saveDialogs.size(), 3u);
  EXPECT_EQ(saveDialogs[2].StartDir, dir.string());
  EXPECT_EQ(saveDialogs[2].Name, "first try.mid");
  saveDialogs[2].Done((dir / "first try.mid").string());
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(messagesOf(saves[1].Take, 0), (std::vector<midi::Message>{{0x90, 60, 100}}));
  // A saved take has its journal file removed too.
  EXPECT_EQ(journalFiles(), std::vector<std::string>{});
}

TEST(DiscardTakeQuestion, CountsDevicesMessagesAndWholeSecondsInTheProgramsLanguage) {
  using std::chrono::milliseconds;
  // Builds a 4/4 take over the given ports and spreads messages round-robin by i % devices, one
  // millisecond apart.
  const auto takeOf = [](size_t devices, size_t messages) {
    std::vector<std::string> names;
    for (size_t i = 0; i < devices; ++i) names.push_back("port " + std::to_string(i));
    model::Recording take = model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, names);
    for (size_t i = 0; i < messages; ++i)
      take.Append(static_cast<int64_t>(i % devices), milliseconds(i), {0x90, 60, 1});
    return take;
  };
  // Lengths count whole seconds only, so 41'999 ms reads 00:41, and -5 ms reads 00:00.
  const struct {
    const char* lang;
    size_t devices, messages;
    milliseconds length;
    std::string text;
  } cases[] = {
      {"en", 2, 35, milliseconds(41'999), "Discard this take? 2 devices, 35 messages, 00:41"},
      {"en", 1, 1, milliseconds(0), "Discard this take? 1 device, 1 message, 00:00"},
      {"en", 1, 0, milliseconds(3'723'000), "Discard this take? 1 device, 0 messages, 62:03"},
      {"en", 1, 0, milliseconds(-5), "Discard this take? 1 device, 0 messages, 00:00"},
      {"es", 2, 35, milliseconds(41'000),
       "\xC2\xBF"
       "Descartar esta toma? 2 dispositivos, 35 mensajes, 00:41"},
      {"es", 1, 1, milliseconds(61'000),
       "\xC2\xBF"
       "Descartar esta toma? 1 dispositivo, 1 mensaje, 01:01"},
      {"es", 1, 0, milliseconds(0),
       "\xC2\xBF"
       "Descartar esta toma? 1 dispositivo, 0 mensajes, 00:00"},
      {"fr", 2, 35, milliseconds(41'000), "Supprimer cette prise ? 2 p\xC3\xA9riph\xC3\xA9riques, 35 messages, 00:41"},
      {"fr", 1, 1, milliseconds(1'000), "Supprimer cette prise ? 1 p\xC3\xA9riph\xC3\xA9rique, 1 message, 00:01"},
      {"fr", 1, 0, milliseconds(0), "Supprimer cette prise ? 1 p\xC3\xA9riph\xC3\xA9rique, 0 message, 00:00"},
  };
  for (const auto& c : cases) {
    // InitLang switches the catalogue for each case. French counts zero in the singular, where
    // English and Spanish use the plural.
    i18n::InitLang(c.lang);
    EXPECT_EQ(DiscardTakeQuestion(takeOf(c.devices, c.messages), c.length), c.text) << c.lang;
  }
  // Set back to English so that later tests in the same process read English texts.
  i18n::InitLang("en");
}

TEST_F(AppTest, StopDuringTheCountInStillOffersTheEmptyTake) {
  connectPorts({"Keys", "Pads"});
  record("20", true);  // three seconds a beat
  RunPosted();
  // At three seconds a beat, the one-bar count-in is still running when Stop comes.
  ASSERT_EQ(rec->State(), StateCountIn);
  app->StopButton()->click();
  RunPosted();
  ASSERT_EQ(saveDialogs.size(), 1u);
  saveDialogs[0].Done("/tmp/x.mid");
  ASSERT_EQ(saves.size(), 1u);
  const model::Recording& take = saves[0].Take;
  // The empty take still has one device per port, in port order, and keeps the chosen tempo.
  ASSERT_EQ(take.Devices.size(), 2u);
  EXPECT_EQ(take.Devices[0].Name, "Keys");
  EXPECT_EQ(take.Devices[1].Name, "Pads");
  EXPECT_TRUE(take.Tracks[0].empty());
  EXPECT_TRUE(take.Tracks[1].empty());
  EXPECT_EQ(take.Take.BPM, 20);
}

TEST_F(AppTest, TheSaveDialogStartsInLastDirOnlyWhenThatFolderCanBeListed) {
  connectPorts({"Keys"});
  const fs::path dir = tempDir();
  std::ofstream(dir / "file") << "x";
  // A folder becomes the start folder only if it can be listed. Missing folders and plain files
  // give an empty start folder, as do the listed system folders.
  const struct {
    std::string lastDir, startDir;
  } cases[] = {
      {"", ""},
      {dir.string(), dir.string()},
      {(dir / "deleted").string(), ""},
      {(dir / "file").string(), ""},
      // Listing these is harmless, but the dialog reads what it lists.
      {"/proc", ""},
      {"/proc/self", ""},
      {"/sys/kernel", ""},
      {"/dev", ""},
  };
  for (const auto& c : cases) {
    state.LastDir = c.lastDir;
    saveDialogs.clear();
    // An empty take is enough to open the save dialog.
    recordAndStop({});
    ASSERT_EQ(saveDialogs.size(), 1u);
    EXPECT_EQ(saveDialogs[0].StartDir, c.startDir) << "LastDir " << c.lastDir;
    saveDialogs[0].Done(std::nullopt);
    // Cancelling and then discarding closes the flow before the next case.
    answer("Discard");
    ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  }
}

TEST_F(AppTest, CloseStopsThePollingOnceAndForAll) {
  connectPorts({"Keys"});
  app->Close();
  // A second Close is accepted as well.
  app->Close();
  std::this_thread::sleep_for(150ms);  // a pass under way may still finish
  const int settled = pollListings;
  std::this_thread::sleep_for(300ms);
  // No new listing in the 300 ms after settling shows that the poller stopped.
  EXPECT_EQ(pollListings, settled);
}

TEST(QuestionDialog, EachButtonGivesItsAnswerAndEnterEscapeOrClosingGiveTheSafeOne) {
  QWidget window;
  window.show();
  const Question question{"A take is being recorded.", {"Stop and save", "Discard", "Keep recording"}, 2};
  const struct {
    std::optional<std::string> button;  // nullopt: dismissed
    size_t answer;
  } cases[] = {{"Stop and save", 0}, {"Discard", 1}, {"Keep recording", 2}, {std::nullopt, 2}};
  for (const auto& c : cases) {
    std::vector<size_t> answers;
    // The answer is checked only after RunPosted, once the work posted by the dialog has run.
    OpenQuestionDialog(&window, question, [&](size_t a) { answers.push_back(a); });
    auto* box = qobject_cast<QMessageBox*>(testing::OpenDialogOf(window));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text().toStdString(), "A take is being recorded.");
    std::vector<std::string> texts;
    QAbstractButton* pressed = nullptr;
    for (QAbstractButton* b : box->buttons()) {
      texts.push_back(b->text().toStdString());
      if (c.button && b->text().toStdString() == *c.button) pressed = b;
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"Discard", "Keep recording", "Stop and save"}));
    // Enter and Escape both land on the safe answer, index 2.
    EXPECT_EQ(box->defaultButton()->text().toStdString(), "Keep recording");
    EXPECT_EQ(box->escapeButton()->text().toStdString(), "Keep recording");
    if (pressed != nullptr) {
      pressed->click();
    } else {
      // reject stands for Escape or closing the box, and gives the safe answer.
      box->reject();
    }
    RunPosted();
    EXPECT_EQ(answers, std::vector<size_t>{c.answer}) << c.button.value_or("dismissed");
  }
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
  // The intercept declines, so close() returns false and the window stays shown.
  EXPECT_FALSE(window.close());
  EXPECT_EQ(intercepted, 1);
  EXPECT_TRUE(window.isVisible());

  agree = true;
  // This time the intercept calls CloseNow, which closes the window for real.
  EXPECT_TRUE(window.close());
  EXPECT_EQ(intercepted, 2);
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace veltro::ui
