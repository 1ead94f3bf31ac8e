/*
 * Drives the real close handler through a test application fixture, whose fake MIDI driver,
 * recorder, recorded questions and save dialogs stand in for the user and the system.
 * XDG_CONFIG_HOME is pointed at a temporary folder, so the settings file can be read back. Each
 * close test connects a port, starts a take where needed, calls window.close() and answers the
 * question the App asks. It then checks the recorder's state, the take journal, the save dialogs
 * and the state file. RunPosted runs what was posted to the UI thread, and WaitUntil waits on the
 * recorder and capture threads. The last test checks the identity handed to Qt.
 */
#include "app/shell.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <QCoreApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "journal/recovery.hpp"
#include "ui/app_fixture.hpp"
#include "ui/window_size.hpp"

namespace veltro::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::testing::RunPosted;
using ui::testing::WaitUntil;

// The window with the real close handler, and the settings folder pointed at
// a private place.
class CloseHandler : public ui::testing::AppFixture {
 protected:
  fs::path config;

  void SetUp() override {
    AppFixture::SetUp();
    config = tempDir();
    // The same handler main installs, so closing the fixture's window runs the real close path on
    // the fixture's app, recorder and state.
    window.SetCloseIntercept([this] { OnWindowClose(window, *app, *rec, state); });
  }

  // Overwrites the variable for the whole process; the settings then land in dir / "Veltro" /
  // "state.json", the path the tests look at.
  void useConfigHome(const fs::path& dir) { ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }

  std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(CloseHandler, DuringATakeOrItsCountInAsksAndKeepRecordingChangesNothing) {
  useConfigHome(config);
  connectPorts({"Keys"});
  record("20", true);  // three seconds a beat: the count-in lasts
  RunPosted();
  ASSERT_EQ(rec->State(), model::StateCountIn);

  // While a take counts in, close() returns false because the App holds the close back to ask
  // first.
  EXPECT_FALSE(window.close());
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].Parent, &window);
  EXPECT_EQ(questions[0].Asked,
            (ui::Question{"A take is being recorded.", {"Stop and save", "Discard", "Keep recording"}, 2}));
  EXPECT_FALSE(window.close()) << "a second request while the question is open";
  EXPECT_EQ(questions.size(), 1u);

  answer("Keep recording");
  RunPosted();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(rec->State(), model::StateCountIn);
  EXPECT_TRUE(saveDialogs.empty());
  // Answering "Keep recording" must not save the settings either: they are written only when the
  // window really closes.
  EXPECT_FALSE(fs::exists(config / "Veltro" / "state.json"));

  EXPECT_FALSE(window.close());
  EXPECT_EQ(questions.size(), 2u) << "asked again";
}

TEST_F(CloseHandler, DiscardEndsTheTakeRemovesItsJournalStopsEverythingAndSavesTheSettingsAndTheWindowsGeometry) {
  useConfigHome(config);
  connectPorts({"Keys"});
  record("240", true);
  ASSERT_TRUE(WaitUntil([&] { return rec->State() == model::StateRecording; }));
  waitListening({"Keys"});
  drv.Push("Keys", {0x90, 60, 100});
  // The close request asks the question; by now the take's journal file already exists with the
  // pushed note.
  window.close();
  ASSERT_EQ(journalFiles().size(), 1u);

  ::testing::internal::CaptureStderr();
  answer("Discard");
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(rec->State(), model::StateIdle);
  EXPECT_EQ(drv.ListenCount("Keys"), 0) << "the capture stopped listening";
  RunPosted();
  EXPECT_TRUE(saveDialogs.empty()) << "no save dialog for the take";
  EXPECT_TRUE(saves.empty());
  EXPECT_EQ(journalFiles(), std::vector<std::string>{});
  EXPECT_EQ(log, "");
  ASSERT_EQ(state.Take.BPM, 240);
  // With the window's place and size, for the next start.
  model::AppState saved = state;
  saved.Window = ui::GeometryOf(window);
  EXPECT_EQ(saved.Window->Width, window.width());
  // The file must equal, byte for byte, the encoding of the fixture's state plus the window's
  // geometry.
  EXPECT_EQ(read(config / "Veltro" / "state.json"), model::EncodeState(saved).value());

  // A listing pass already under way may still finish, so the count is read only after 150 ms and
  // must then stay the same for 300 ms more.
  std::this_thread::sleep_for(150ms);  // a pass under way may still finish
  const int settled = pollListings;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pollListings, settled) << "the polling has stopped";
}

TEST_F(CloseHandler, StopAndSaveClosesOnceTheTakeIsSavedAndStaysOpenIfItIsDroppedInstead) {
  useConfigHome(config);
  connectPorts({"Keys"});
  // The dropped case runs first and leaves the window open, so the saving case can reuse that same
  // window.
  const struct {
    bool save;
    bool closed;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    saveDialogs.clear();
    questions.clear();
    record("120", false);
    waitListening({"Keys"});
    drv.Push("Keys", {0x90, 60, 100});
    window.close();
    answer("Stop and save");
    RunPosted();
    EXPECT_EQ(rec->State(), model::StateIdle);
    ASSERT_EQ(saveDialogs.size(), 1u);
    EXPECT_TRUE(window.isVisible()) << "not before the take is saved";

    // Cancelling the take's save dialog asks a second question, and answering it with the save
    // choice reopens the dialog.
    saveDialogs[0].Done(std::nullopt);
    ASSERT_EQ(questions.size(), 2u);
    answer("Save\xE2\x80\xA6");
    ASSERT_EQ(saveDialogs.size(), 2u);
    if (c.save) {
      saveDialogs[1].Done((tempDir() / "take.mid").string());
    } else {
      saveDialogs[1].Done(std::nullopt);
      answer("Discard");
    }
    RunPosted();
    EXPECT_EQ(!window.isVisible(), c.closed) << (c.save ? "saved" : "dropped");
    EXPECT_EQ(journalFiles(), std::vector<std::string>{});
    EXPECT_EQ(fs::exists(config / "Veltro" / "state.json"), c.closed);
    // Waits until recording can start again before the next case records; once the window has
    // closed, nothing more runs.
    ASSERT_TRUE(WaitUntil([&] { return c.closed || app->View().RecordEnabled; }));
  }
  // Only the saving case wrote a file.
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].Path, (tempDir() / "take.mid").string());
}

TEST_F(CloseHandler, ATakeWhoseSaveDialogIsOpenAtCloseKeepsItsJournalOnTheDiskForTheNextStart) {
  useConfigHome(config);
  connectPorts({"Keys"});
  record("120", false);
  waitListening({"Keys"});
  drv.Push("Keys", {0x90, 60, 100});
  drv.Push("Keys", {0x80, 60, 0});
  ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
  app->StopButton()->click();
  RunPosted();
  ASSERT_EQ(saveDialogs.size(), 1u);

  // No take runs, so the window closes at once without asking, even though the save dialog is
  // still open.
  window.close();
  ASSERT_FALSE(window.isVisible());
  EXPECT_TRUE(questions.empty()) << "no take runs";
  const auto ended = journal->LastEnded();
  ASSERT_TRUE(ended);
  // On the disk already, without a Flush of the test's.
  auto onDisk = journal::Recover(journal->PathOf(*ended));
  ASSERT_TRUE(onDisk) << onDisk.error().Text();
  ASSERT_EQ(onDisk->Tracks.size(), 1u);
  EXPECT_EQ(onDisk->Tracks[0].size(), 2u);

  // The process ends; the next start finds the take.
  rec->SetTakeObserver(nullptr);
  app.reset();
  journal.reset();
  auto left = journal::List(journalDir);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Devices, std::vector<std::string>{"Keys"});
  EXPECT_EQ(left->front().Messages, 2);
  EXPECT_TRUE(left->front().Ended);
}

TEST_F(CloseHandler, WhenTheSettingsCannotBeSavedLogsItAndClosesAnyway) {
  // A regular file where a folder is needed makes SaveState fail; the same call made here gives
  // the expected error text.
  std::ofstream(config / "file") << "x";
  useConfigHome(config / "file" / "config");
  const auto expected = model::SaveState(state);
  ASSERT_FALSE(expected);

  ::testing::internal::CaptureStderr();
  window.close();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(window.isVisible());
  const std::string line = "save state: " + expected.error().Text() + "\n";
  // Each log line starts with a 20-character time stamp (date, space, time, space), followed by
  // the message.
  ASSERT_EQ(log.size(), 20 + line.size()) << log;
  EXPECT_TRUE(std::regex_match(log.substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << log;
  EXPECT_EQ(log.substr(20), line);
}

TEST(Metadata, TheToolkitKnowsTheProgramsIdentity) {
  RegisterMetadata();
  ApplyGuiMetadata();
  EXPECT_EQ(QCoreApplication::applicationName(), "Veltro.exe");
  // Tied to the version the build defines for the tests through VELTRO_VERSION.
  EXPECT_EQ(QCoreApplication::applicationVersion(), "1.0.0");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Veltro");
  EXPECT_EQ(QGuiApplication::desktopFileName(), "org.veltro.veltro");
  EXPECT_TRUE(std::regex_match(std::string(Metadata::Id), std::regex("[a-z]+\\.[a-z]+\\.[a-z]+")));
}

}  // namespace
}  // namespace veltro::app
