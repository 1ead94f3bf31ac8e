// Checking the devices before recording: their rows flash while idle, and
// the ticked ones are the take's.

#include <thread>

#include <QCheckBox>

#include <gtest/gtest.h>

#include "model/state.hpp"
#include "ui/app.hpp"
#include "ui/app_fixture.hpp"

namespace veltro::ui {
namespace {

using testing::RunPosted;
using testing::WaitUntil;
using Rows = std::vector<DeviceRowView>;
using namespace std::chrono_literals;

// Device names in the take's order, so tests can check which devices the take kept.
std::vector<std::string> deviceNames(const model::Recording& take) {
  std::vector<std::string> names;
  for (const auto& d : take.Devices) names.push_back(d.Name);
  return names;
}

// Uses at(), so an index beyond the take's tracks throws instead of reading past the end.
std::vector<midi::Message> messagesOf(const model::Recording& take, size_t device) {
  std::vector<midi::Message> out;
  for (const auto& e : take.Tracks.at(device)) out.push_back(e.Message);
  return out;
}

// Adds checkbox helpers to the shared app fixture.
class DeviceChoice : public testing::AppFixture {
 protected:
  // Ticks or unticks row `row` as a click would, and lets the App hear of it.
  void tick(int64_t row, bool on) {
    QCheckBox* box = app->Devices().Choice(row);
    ASSERT_NE(box, nullptr);
    // A disabled box fails the test here, because the boxes are locked while a take runs.
    ASSERT_TRUE(box->isEnabled());
    // Clicks only when the box differs from the wanted state, so a click always means a change.
    if (box->isChecked() != on) box->click();
    RunPosted();
  }

  // Waits until the idle window listens to every port named.
  void waitIdleListening(const std::vector<std::string>& names) { waitListening(names); }
};

TEST_F(DeviceChoice, WhileIdleARowFlashesOnItsDevicesMessagesTickedOrNot) {
  connectPorts({"Keys", "Pads"});
  waitIdleListening({"Keys", "Pads"});
  // Every newly listed device starts ticked.
  EXPECT_EQ(app->Devices().Ticked(), (std::vector<bool>{true, true}));

  drv.Push("Pads", {0x90, 64, 90});
  RunPosted();
  // Only the row of the device that sent the message lights up.
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorIdle, false}, {"Pads", IndicatorLit, false}}));
  // The light goes out by itself after a while.
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows()[1].Fill == IndicatorIdle; }));
  EXPECT_EQ(rec->State(), model::StateIdle) << "nothing is recorded";

  tick(0, false);
  drv.Push("Keys", {0xB0, 64, 127});
  RunPosted();
  // Unticking only affects recording. The row still lights up for its device.
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorLit, false}, {"Pads", IndicatorIdle, false}}))
      << "an unticked keyboard still shows that it is connected";
}

TEST_F(DeviceChoice, ALitRowStaysLitAcrossAnIdlePollThatFindsTheSamePorts) {
  connectPorts({"Keys"});
  waitIdleListening({"Keys"});
  drv.Push("Keys", {0x90, 60, 100});
  RunPosted();
  // The row is lit before the polls run.
  ASSERT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorLit, false}}));
  // The UI thread handles no timer meanwhile, so the flash cannot end: only
  // a poll that rebuilt the rows could put the light out.
  const int listed = pollListings;
  while (pollListings < listed + 2) std::this_thread::sleep_for(1ms);
  // Handles what the two polls posted, but no timer has run to end the flash.
  RunPosted();
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorLit, false}}));
}

TEST_F(DeviceChoice, AnUntickedDeviceIsLeftOutOfTheTake) {
  connectPorts({"Keys", "Pads", "Drums"});
  waitIdleListening({"Keys", "Pads", "Drums"});
  tick(1, false);
  // The choice is stored in the state by port name, so it can outlast a restart.
  EXPECT_EQ(state.UntickedPorts, std::set<std::string>{"Pads"});

  record("120", false);
  waitListening({"Keys", "Drums"});
  // Pads is neither taken up by the take nor still heard by idle listening.
  EXPECT_EQ(drv.ListenCount("Pads"), 0) << "the take does not listen to it, and idle listening has stopped";
  EXPECT_EQ(drv.ListenCount("Keys"), 1) << "one listen: the take's";
  // While the take runs, only the ticked devices have rows.
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorIdle, false}, {"Drums", IndicatorIdle, false}}));
  EXPECT_FALSE(app->Devices().Choice(0)->isEnabled()) << "the choice is made before the take";
  drv.Push("Keys", {0x90, 60, 100});
  // Pads is not listened to, so this message goes nowhere.
  drv.Push("Pads", {0x90, 62, 100});
  drv.Push("Drums", {0x99, 36, 110});
  ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
  app->StopButton()->click();
  RunPosted();

  ASSERT_EQ(saveDialogs.size(), 1u);
  saveDialogs[0].Done((tempDir() / "take.mid").string());
  ASSERT_EQ(saves.size(), 1u);
  // The take lists only the ticked devices, in row order. Each track holds only its own device's
  // message.
  EXPECT_EQ(deviceNames(saves[0].Take), (std::vector<std::string>{"Keys", "Drums"}));
  EXPECT_EQ(messagesOf(saves[0].Take, 0), (std::vector<midi::Message>{{0x90, 60, 100}}));
  EXPECT_EQ(messagesOf(saves[0].Take, 1), (std::vector<midi::Message>{{0x99, 36, 110}}));

  // Idle again: every present port is listed and listened to, Pads still unticked.
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows().size() == 3 && drv.ListenCount("Pads") == 1; }));
  EXPECT_EQ(app->Devices().Ticked(), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(app->Devices().Choice(1)->isEnabled());
}

TEST_F(DeviceChoice, WithEveryDeviceUntickedRecordIsOffAndTheStatusSaysWhy) {
  connectPorts({"Keys", "Pads"});
  tick(0, false);
  tick(1, false);
  // With nothing ticked the status says why, and recording is off.
  EXPECT_EQ(app->View(), (AppView{"No MIDI device ticked for recording", "00:00.000", "-", false, false}));
  tick(1, true);
  // Ticking one device back restores Ready and turns recording on.
  EXPECT_EQ(app->View(), (AppView{"Ready", "00:00.000", "-", true, false}));
  EXPECT_EQ(state.UntickedPorts, std::set<std::string>{"Keys"});
}

TEST_F(DeviceChoice, TheChoiceSurvivesARestartByPortNameAndANewDeviceStartsTicked) {
  connectPorts({"Keys", "Pads"});
  tick(0, false);
  // Closing leaves the state with the unticked port stored.
  app->Close();

  // The next run reads the settings this one saved.
  model::AppState saved = model::DecodeState(model::EncodeState(state).value()).value();
  // The ports come back in another order, plus a port the last run never saw.
  drv.SetPorts({"Drums", "Pads", "Keys"});
  auto nextRec = recorder::Recorder::New(nullptr, {.PollInterval = 50ms, .Driver = &drv});
  Window next(QStringLiteral("Veltro"));
  auto again = NewApp(&next, saved, *nextRec, [](const std::string&, const model::Recording&) { return Ok(); },
                      {.ListPorts = [this] { return capture::ListInPorts(&drv); },
                       .AskSavePath = {},
                       .ShowError = {},
                       .AskRecovery = {},
                       .Confirm = {},
                       .Ask = {},
                       .PollInterval = 50ms,
                       .Driver = &drv});
  next.SetContent(again->Content());
  again->StartWatching();
  ASSERT_TRUE(WaitUntil([&] { return again->Devices().Rows().size() == 3; }));
  // Ticks are matched by name, not by row. Drums is new and starts ticked, Pads stayed ticked, and
  // Keys stays unticked.
  EXPECT_EQ(again->Devices().Ticked(), (std::vector<bool>{true, true, false}));
  // Closes the second App, which the fixture does not manage.
  again->Close();
}

}  // namespace
}  // namespace veltro::ui
