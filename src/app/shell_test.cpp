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
    window.SetCloseIntercept([this] { OnWindowClose(window, *app, *rec, state); });
  }

  void useConfigHome(const fs::path& dir) { ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }

  std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(CloseHandler, DuringATakeDropsItUnsavedStopsEverythingAndSavesTheSettings) {
  useConfigHome(config);
  connectPorts({"Keys"});
  record("240", true);
  ASSERT_TRUE(WaitUntil([&] { return rec->State() == model::StateRecording; }));
  waitListening({"Keys"});
  drv.Push("Keys", {0x90, 60, 100});

  ::testing::internal::CaptureStderr();
  window.close();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(rec->State(), model::StateIdle);
  EXPECT_EQ(drv.ListenCount("Keys"), 0) << "the capture stopped listening";
  RunPosted();
  EXPECT_TRUE(saveDialogs.empty()) << "no save dialog for the take";
  EXPECT_TRUE(saves.empty());
  EXPECT_EQ(log, "");
  ASSERT_EQ(state.BPM, 240);
  EXPECT_EQ(read(config / "Veltro" / "state.json"), model::EncodeState(state).value());

  std::this_thread::sleep_for(150ms);  // a pass under way may still finish
  const int settled = pollListings;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pollListings, settled) << "the polling has stopped";
}

TEST_F(CloseHandler, ATakeEndedByClosingKeepsItsJournalOnTheDiskForTheNextStart) {
  useConfigHome(config);
  connectPorts({"Keys"});
  record("120", false);
  waitListening({"Keys"});
  drv.Push("Keys", {0x90, 60, 100});
  drv.Push("Keys", {0x80, 60, 0});

  window.close();
  ASSERT_FALSE(window.isVisible());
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
  std::ofstream(config / "file") << "x";
  useConfigHome(config / "file" / "config");
  const auto expected = model::SaveState(state);
  ASSERT_FALSE(expected);

  ::testing::internal::CaptureStderr();
  window.close();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(window.isVisible());
  const std::string line = "save state: " + expected.error().Text() + "\n";
  ASSERT_EQ(log.size(), 20 + line.size()) << log;
  EXPECT_TRUE(std::regex_match(log.substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << log;
  EXPECT_EQ(log.substr(20), line);
}

TEST(Metadata, TheToolkitKnowsTheProgramsIdentity) {
  RegisterMetadata();
  ApplyGuiMetadata();
  EXPECT_EQ(QCoreApplication::applicationName(), "Veltro.exe");
  EXPECT_EQ(QCoreApplication::applicationVersion(), "1.0.0");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Veltro");
  EXPECT_EQ(QGuiApplication::desktopFileName(), "org.veltro.veltro");
  EXPECT_TRUE(std::regex_match(std::string(Metadata::Id), std::regex("[a-z]+\\.[a-z]+\\.[a-z]+")));
}

}  // namespace
}  // namespace veltro::app
