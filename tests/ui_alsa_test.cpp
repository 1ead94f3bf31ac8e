// The window on the ALSA sequencer, run inside the guest where the sound
// drivers are: its device rows follow the snd-virmidi card unplugged and
// plugged back (its driver unbound and bound) while idle and during a take,
// and a sequencer client that comes and goes; a device that came back
// flashes its row again.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alsa_devices.hpp"
#include "capture/capture.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "midi/port_watcher.hpp"
#include "recorder/recorder.hpp"
#include "ui/app.hpp"
#include "ui/app_fixture.hpp"
#include "ui/ui_test_env.hpp"
#include "ui/ui_thread.hpp"

namespace veltro::ui {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;
using veltro::testing::InGuest;
using veltro::testing::PlugVirmidi;
using veltro::testing::RawWriter;
using veltro::testing::SeqSender;
using Rows = std::vector<DeviceRowView>;

const std::string kThrough = "Midi Through:Midi Through Port-0 14:0";
const std::string kVirmidi[] = {
    "Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0",
    "Virtual Raw MIDI 0-1:VirMIDI 0-1 17:0",
    "Virtual Raw MIDI 0-2:VirMIDI 0-2 18:0",
    "Virtual Raw MIDI 0-3:VirMIDI 0-3 19:0",
};
// The row of the test's own client "keys": RtMidi names ports with the
// client number, the lowest one free when it opened.
std::string keysRow(const SeqSender& keys) { return "keys:out " + std::to_string(keys.Client()) + ":0"; }

DeviceRowView idle(const std::string& name) { return {name, IndicatorIdle, false}; }
DeviceRowView gone(const std::string& name) { return {name + " (disconnected)", IndicatorGone, true}; }

// The window as the program wires it on a machine without JACK: RtMidi on
// the ALSA sequencer, one port watcher for the rows and the takes.
class WindowOnAlsa : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InGuest()) GTEST_SKIP() << "needs the sound drivers' guest: tests/guest/run-in-guest";
    auto opened = midi::drivers::rtmididrv::Open(midi::drivers::rtmididrv::Api::Alsa);
    ASSERT_TRUE(opened) << opened.error().Text();
    driver_ = std::move(*opened);
    watcher_ = midi::PortWatcher::New({.Driver = driver_.get()});
    rec_ = recorder::Recorder::New(nullptr, capture::Options{.Driver = driver_.get(), .Watcher = watcher_});
    AppOptions options;
    options.Driver = driver_.get();
    options.Watcher = watcher_;
    options.AskSavePath = [this](QWidget*, const std::string&, const std::string&, SaveDialogDone done) {
      saveDone_ = std::move(done);
    };
    options.Ask = [this](QWidget*, const Question& q, std::function<void(size_t)> done) {
      question_ = q;
      answer_ = std::move(done);
    };
    app_ = NewApp(&window_, state_, *rec_, [](const std::string&, const model::Recording&) { return Ok(); }, options);
    rec_->SetCallbacks(app_->RecorderCallbacks());
    window_.SetContent(app_->Content());
    window_.show();
    app_->StartWatching();
  }
  void TearDown() override {
    if (rec_) {
      rec_->SetCallbacks({});
      (void)rec_->Stop();
      rec_->WaitCaptureStarts();
    }
    testing::RunPosted();
    app_.reset();
    if (InGuest()) {
      EXPECT_EQ(veltro::testing::RestoreVirmidi(), "");
    }
  }

  // Until the rows are these; on a timeout the test fails showing them.
  void expectRows(const Rows& rows) {
    EXPECT_TRUE(WaitUntil([&] { return app_->Devices().Rows() == rows; }, 30s));
    EXPECT_EQ(app_->Devices().Rows(), rows);
  }

  // Stop, the save dialog dismissed and the take discarded.
  void stopAndDiscard() {
    app_->StopButton()->click();
    ASSERT_TRUE(WaitUntil([&] { return saveDone_ != nullptr; }, 30s));
    saveDone_(std::nullopt);
    ASSERT_TRUE(WaitUntil([&] { return answer_ != nullptr; }, 30s));
    const auto& answers = question_.Answers;
    const auto it = std::find(answers.begin(), answers.end(), "Discard");
    ASSERT_NE(it, answers.end());
    answer_(static_cast<size_t>(it - answers.begin()));
  }

  std::unique_ptr<midi::drivers::Driver> driver_;
  std::shared_ptr<midi::PortWatcher> watcher_;
  std::unique_ptr<recorder::Recorder> rec_;
  model::AppState state_;
  Window window_{QStringLiteral("Veltro")};
  std::shared_ptr<App> app_;
  SaveDialogDone saveDone_;
  Question question_;
  std::function<void(size_t)> answer_;
};

TEST_F(WindowOnAlsa, IdleRowsFollowTheCardAndAClientAndADeviceBackFlashesItsRow) {
  const Rows all{idle(kThrough), idle(kVirmidi[0]), idle(kVirmidi[1]), idle(kVirmidi[2]), idle(kVirmidi[3])};
  expectRows(all);

  ASSERT_EQ(PlugVirmidi(false), "");
  expectRows({idle(kThrough)});
  ASSERT_EQ(PlugVirmidi(true), "");
  expectRows(all);

  // The idle listener listens to the device that came back: a note flashes
  // its row.
  auto writer = RawWriter::Open();
  ASSERT_NE(writer, nullptr);
  bool lit = false;
  for (int attempt = 0; attempt < 30 && !lit; ++attempt) {
    writer->Play({{1, 0ms, {0x90, 60, 100}}}, RawWriter::Clock::now());
    lit = WaitUntil([&] { return app_->Devices().Rows()[2].Fill == IndicatorLit; }, 1s);
  }
  EXPECT_TRUE(lit);

  auto keys = SeqSender::Open("keys", "out");
  ASSERT_NE(keys, nullptr);
  Rows withKeys = all;
  withKeys.push_back(idle(keysRow(*keys)));
  expectRows(withKeys);
  keys.reset();
  expectRows(all);
}

TEST_F(WindowOnAlsa, DuringATakeTheRowsOfAnUnpluggedCardStayDisconnectedUntilItComesBack) {
  auto keys = SeqSender::Open("keys", "out");
  ASSERT_NE(keys, nullptr);
  const std::string keysName = keysRow(*keys);
  const Rows all{idle(kThrough),    idle(kVirmidi[0]), idle(kVirmidi[1]),
                 idle(kVirmidi[2]), idle(kVirmidi[3]), idle(keysName)};
  expectRows(all);
  ASSERT_TRUE(app_->RecordButton()->isEnabled());
  app_->RecordButton()->click();
  testing::ConfirmSettingsDialog(window_, "120", false, false);
  ASSERT_TRUE(WaitUntil([&] { return app_->View().StopEnabled; }, 30s));

  ASSERT_EQ(PlugVirmidi(false), "");
  keys.reset();
  expectRows(
      {idle(kThrough), gone(kVirmidi[0]), gone(kVirmidi[1]), gone(kVirmidi[2]), gone(kVirmidi[3]), gone(keysName)});
  ASSERT_EQ(PlugVirmidi(true), "");
  expectRows(
      {idle(kThrough), idle(kVirmidi[0]), idle(kVirmidi[1]), idle(kVirmidi[2]), idle(kVirmidi[3]), gone(keysName)});
  stopAndDiscard();
}

}  // namespace
}  // namespace veltro::ui
