// The window on a private JACK server that is killed and started again under
// its name: the rows go and come back, and a take records on into the same
// track, as the program's main builds it (a reconnecting driver over JACK).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPushButton>

#include <gtest/gtest.h>

#include "capture/capture.hpp"
#include "jack_ports.hpp"
#include "jack_server.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi/drivers/reconnecting.hpp"
#include "recorder/recorder.hpp"
#include "ui/app.hpp"
#include "ui/app_fixture.hpp"
#include "ui/ui_test_env.hpp"
#include "ui/ui_thread.hpp"

namespace veltro {
namespace {

using namespace std::chrono_literals;
using testing::AllConnected;
using testing::FrameSender;
using testing::JackServer;
using ui::testing::RunPosted;
using ui::testing::WaitUntil;

using DriverPtr = std::unique_ptr<midi::drivers::Driver>;

std::vector<std::string> rowTexts(const ui::App& app) {
  std::vector<std::string> texts;
  for (const auto& row : app.Devices().Rows()) texts.push_back(row.Text);
  return texts;
}

// The messages of a take's device, as bytes.
std::vector<std::vector<uint8_t>> trackBytes(const model::Recording& take, std::size_t device) {
  std::vector<std::vector<uint8_t>> out;
  if (device >= take.Tracks.size()) return out;
  for (const auto& e : take.Tracks[device]) {
    const auto b = e.Message.Bytes();
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

// Each test gets its own JACK server, a sender named "keys", and a reconnecting driver wrapping
// the JACK driver opened as client "veltro", with a port watcher, recorder and app on top. The
// recorder and the app share the driver and the watcher, so both see the same ports.
class WindowOnARestartedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = JackServer::Start();
    ASSERT_NE(server_, nullptr) << "no JACK server";
    keys_ = FrameSender::Open("keys");
    ASSERT_NE(keys_, nullptr);
    // The one factory is named "JACK"; after a loss the wrapper retries it every 100 ms. OnSystem
    // may run off the test thread, hence the atomic counters: every change bumps changes_, and
    // only Kind::Gone bumps gone_.
    jack_ = midi::drivers::Reconnecting::New(
        {{"JACK", []() -> Result<DriverPtr> { return midi::drivers::jackdrv::Driver::Open("veltro"); }}},
        {.RetryEvery = 100ms, .OnSystem = [this](const midi::drivers::SystemChange& c) {
           changes_.fetch_add(1);
           if (c.What == midi::drivers::SystemChange::Kind::Gone) gone_.fetch_add(1);
         }});
    // A start error means the first open already failed, and both tests need the driver up from
    // the start.
    ASSERT_FALSE(jack_->StartError().has_value());
    watcher_ = midi::PortWatcher::New({.Driver = jack_.get()});
    rec_ = recorder::Recorder::New(nullptr, capture::Options{.Driver = jack_.get(), .Watcher = watcher_});
    ui::AppOptions options;
    options.ListPorts = [d = jack_.get()] { return capture::ListInPorts(d); };
    options.Driver = jack_.get();
    options.Watcher = watcher_;
    // Stands in for the save dialog: it answers "take.mid" later through the UI queue rather than
    // inside the call.
    options.AskSavePath = [](QWidget*, const std::string&, const std::string&, ui::SaveDialogDone done) {
      ui::PostToUi([done] { done("take.mid"); });
    };
    // The save callback keeps a copy of the take in saved_ and reports success, so the test reads
    // what would be written.
    app_ = ui::NewApp(
        &window_, state_, *rec_,
        [this](const std::string&, const model::Recording& take) {
          saved_ = take;
          return Ok();
        },
        options);
    // The recorder's count of each device's messages, for the test to wait on.
    recorder::Callbacks cb = app_->RecorderCallbacks();
    // Wraps the app's own handler: device 0's count is mirrored into stored_, and the inner
    // handler still runs so the view keeps updating.
    cb.OnDeviceNote = [this, inner = cb.OnDeviceNote](int64_t device, int64_t count) {
      if (device == 0) stored_.store(count);
      inner(device, count);
    };
    rec_->SetCallbacks(cb);
    window_.SetContent(app_->Content());
    window_.show();
    app_->StartWatching();
  }

  void TearDown() override {
    // Callbacks are cleared first so the recorder cannot call into the app or fixture while they
    // go; then the app, recorder, watcher and driver go, each before what it uses.
    if (rec_) rec_->SetCallbacks({});
    app_.reset();
    rec_.reset();
    watcher_.reset();
    jack_.reset();
  }

  // Kills the server and starts it again with a keyboard of the same name;
  // the window has seen the server gone in between.
  void restartServer() {
    // Waiting for gone_ to be exactly 1 makes sure the driver saw the loss before the server
    // returns, and only fits the first restart in a test.
    server_->Crash();
    ASSERT_TRUE(WaitUntil([&] { return gone_.load() == 1; }, 20s));
    ASSERT_TRUE(server_->StartAgain());
    // The old sender died with its server; a new "keys" brings back a port named "keys:out".
    keys_ = FrameSender::Open("keys");
    ASSERT_NE(keys_, nullptr);
  }

  std::unique_ptr<JackServer> server_;
  std::unique_ptr<FrameSender> keys_;
  std::unique_ptr<midi::drivers::Reconnecting> jack_;
  std::shared_ptr<midi::PortWatcher> watcher_;
  std::unique_ptr<recorder::Recorder> rec_;
  model::AppState state_;
  ui::Window window_{QStringLiteral("Veltro")};
  std::shared_ptr<ui::App> app_;
  std::optional<model::Recording> saved_;
  std::atomic<int64_t> stored_{0};
  std::atomic<int> changes_{0};
  std::atomic<int> gone_{0};
};

// The second EXPECT at the end counts one Gone plus one more change for the return, 2 in all.
TEST_F(WindowOnARestartedServer, TheRowsGoWithTheServerAndComeBackListeningWithRecordEnabled) {
  ASSERT_TRUE(WaitUntil([&] { return rowTexts(*app_) == std::vector<std::string>{"keys:out"}; }, 20s));
  EXPECT_TRUE(app_->View().RecordEnabled);

  server_->Crash();
  ASSERT_TRUE(WaitUntil([&] { return app_->Devices().Rows().empty(); }, 20s));
  EXPECT_EQ(app_->View().Status, "No MIDI device connected");
  EXPECT_FALSE(app_->View().RecordEnabled);

  ASSERT_TRUE(server_->StartAgain());
  keys_ = FrameSender::Open("keys");
  ASSERT_NE(keys_, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return rowTexts(*app_) == std::vector<std::string>{"keys:out"}; }, 20s));
  EXPECT_TRUE(app_->View().RecordEnabled);
  EXPECT_EQ(app_->View().Status, "Ready");
  // Listened to again: active sensing lights the row.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The lambda sends one active-sensing byte, runs posted UI work, then checks the fill, so
        // it repeats until the row lights or 20 s pass.
        keys_->SendInOneCycle({{0, {0xFE}}});
        RunPosted();
        return app_->Devices().Rows()[0].Fill == ui::IndicatorLit;
      },
      20s));
  EXPECT_EQ(gone_.load(), 1);
  EXPECT_EQ(changes_.load(), 2);
}

TEST_F(WindowOnARestartedServer, ATakeRecordsOnIntoTheSameTrackOnceTheServerIsBack) {
  ASSERT_TRUE(WaitUntil([&] { return app_->View().RecordEnabled; }, 20s));
  app_->RecordButton()->click();
  ui::testing::ConfirmSettingsDialog(window_, "120", false, false);
  // Waits for the JACK connection too, so the notes below reach the recorder.
  ASSERT_TRUE(WaitUntil([&] { return app_->View().Status == "Recording..." && AllConnected({"keys:out"}); }, 20s));
  // Note 60 on at offset 10 and off at 50 in one cycle; a size of 2 means both were queued.
  ASSERT_EQ(keys_->SendInOneCycle({{10, {0x90, 60, 100}}, {50, {0x80, 60, 0}}}).size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return stored_.load() == 2; }, 20s));

  ASSERT_NO_FATAL_FAILURE(restartServer());
  ASSERT_TRUE(WaitUntil([&] { return AllConnected({"keys:out"}); }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return !app_->Devices().Rows()[0].Italic; }, 20s));
  ASSERT_EQ(keys_->SendInOneCycle({{10, {0x90, 64, 90}}, {50, {0x80, 64, 0}}}).size(), 2u);
  // The count goes on from 2 to 4 rather than starting again, so the returned port feeds the same
  // device's track.
  ASSERT_TRUE(WaitUntil([&] { return stored_.load() == 4; }, 20s));

  app_->StopButton()->click();
  ASSERT_TRUE(WaitUntil([&] { return saved_.has_value(); }, 20s));
  // One device only: the returned "keys:out" maps to the existing device, and track 0 holds all
  // four messages in order.
  ASSERT_EQ(saved_->Devices.size(), 1u);
  EXPECT_EQ(saved_->Devices[0].Name, "keys:out");
  EXPECT_EQ(trackBytes(*saved_, 0),
            (std::vector<std::vector<uint8_t>>{{0x90, 60, 100}, {0x80, 60, 0}, {0x90, 64, 90}, {0x80, 64, 0}}));
}

}  // namespace
}  // namespace veltro
