// The window and the take's capture follow one port watcher over a driver
// that tells of port changes: the ports are listed once per change, for both;
// and over a MIDI system that goes away and comes back.

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "journal/recovery.hpp"
#include "midi/drivers/reconnecting.hpp"
#include "midi/fake_system.hpp"
#include "ui/app.hpp"
#include "ui/app_fixture.hpp"

namespace veltro::ui {
namespace {

using testing::RunPosted;
using testing::WaitUntil;
using Rows = std::vector<DeviceRowView>;
using namespace std::chrono_literals;

class ToldPorts : public testing::AppFixture {
 protected:
  bool driverTellsChanges() const override { return true; }
};

TEST_F(ToldPorts, OneListingPerChangeServesTheIdleWindowAndTheTakesCapture) {
  connectPorts({"Keys"});
  const int idle = pollListings;
  drv.AddPort("Pads");
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows().size() == 2; }));
  EXPECT_EQ(pollListings, idle + 1);

  record("120", false);
  waitListening({"Keys", "Pads"});
  const int taking = pollListings;
  drv.AddPort("Drums");
  ASSERT_TRUE(WaitUntil([&] { return drv.ListenCount("Drums") == 1 && app->Devices().Rows().size() == 3; }));
  drv.RemovePort("Pads");
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows()[1].Italic; }));
  // The window's and the capture's 50 ms polls would have listed eight times.
  std::this_thread::sleep_for(200ms);
  RunPosted();
  EXPECT_EQ(pollListings, taking + 2);
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorIdle, false},
                                         {"Pads (disconnected)", IndicatorGone, true},
                                         {"Drums", IndicatorIdle, false}}));

  app->StopButton()->click();
  RunPosted();
  saveDialogs[0].Done(std::nullopt);
  answer("Discard");
  // Back to idle, the rows follow the ports again without any change of them.
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows().size() == 2; }));
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorIdle, false}, {"Drums", IndicatorIdle, false}}));
  waitListening({"Keys", "Drums"});
}

TEST_F(ToldPorts, AnIdleListenThatFailedIsTriedAgainWithoutAnyChangeOfThePorts) {
  drv.FailOpen("Keys", "device busy");
  connectPorts({"Keys"});
  std::this_thread::sleep_for(200ms);  // the first rows' listing is long past
  EXPECT_EQ(drv.ListenCount("Keys"), 0);
  drv.FailOpen("Keys", "");
  ASSERT_TRUE(WaitUntil([&] { return drv.ListenCount("Keys") == 1; }));
  drv.Push("Keys", {0x90, 60, 100});
  RunPosted();
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Keys", IndicatorLit, false}}));
}

TEST_F(ToldPorts, AnIdleListenWhosePortWentIsOpenedAgainWhenAListingNamesItStill) {
  connectPorts({"Keys"});
  waitListening({"Keys"});
  std::atomic<int> listens{0};
  drv.SetListenHook([&](const std::string&) { listens.fetch_add(1); });
  // A server started again between two listings has a port of the same name;
  // the listen of the old one hears nothing.
  drv.Gone("Keys");
  drv.Notify();
  ASSERT_TRUE(WaitUntil([&] { return listens.load() == 1; }));
  // The old listen was stopped: a message reaches the window once.
  EXPECT_EQ(drv.Push("Keys", {0xFE}), 1);
}

TEST_F(ToldPorts, AnIdleJournalIsRenewedWhileThePortsStayAsTheyAre) {
  state.CaptureMinutes = 1;  // a journal older than two minutes is renewed
  connectPorts({"Keys"});
  waitListening({"Keys"});
  const auto now = std::chrono::steady_clock::now();
  // A performance three minutes ago, and the last one, which Capture would save.
  ASSERT_EQ(drv.Push("Keys", {0x90, 48, 80}, now - 3min), 1);
  ASSERT_EQ(drv.Push("Keys", {0x80, 48, 0}, now - 3min + 1s), 1);
  ASSERT_EQ(drv.Push("Keys", {0x90, 64, 100}, now - 1s), 1);
  const auto journaled = [&] {
    std::vector<midi::Message> out;
    const std::vector<std::string> files = journalFiles();
    if (files.size() != 1) return out;
    if (auto take = journal::Recover(journalDir / files[0]); take && take->Tracks.size() == 1) {
      for (const auto& e : take->Tracks[0]) out.push_back(e.Message);
    }
    return out;
  };
  EXPECT_TRUE(WaitUntil([&] { return journaled() == std::vector<midi::Message>{{0x90, 64, 100}}; }, 5s))
      << journaled().size() << " messages journaled";
}

// The window over a MIDI system that goes away and comes back, its changes
// handed to the window as the program does.
class SystemGoesAway : public testing::AppFixture {
 protected:
  void SetUp() override {
    auto relay = relay_;
    system = midi::drivers::Reconnecting::New(
        {jack.backend()},
        {.RetryEvery = 20ms, .SameSystemFor = 10min, .PollEvery = 20ms, .OnSystem = [relay](const auto& change) {
           std::weak_ptr<App> to;
           {
             std::lock_guard lock(relay->mu);
             to = relay->app;
           }
           PostToUi([to, change] {
             if (auto app = to.lock()) app->ShowSystemChange(change);
           });
         }});
    AppFixture::SetUp();
    std::lock_guard lock(relay_->mu);
    relay_->app = app;
  }
  void TearDown() override {
    AppFixture::TearDown();
    // The system's driver, and all that use it, go before the system.
    rec.reset();
    watcher.reset();
    system.reset();
  }

  // As a server that dies: its ports' listens are told, as its driver does.
  void kill() {
    jack.kill();
    for (const std::string& port : jack.ports.Ports()) jack.ports.Gone(port);
  }

  midi::drivers::fake::System jack{.name = "JACK"};

 private:
  struct Relay {
    std::mutex mu;
    std::weak_ptr<App> app;
  };
  const std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
};

TEST_F(SystemGoesAway, TheWindowSaysSoKeepsTheTakeAndRecordsOnIntoItWhenTheSystemIsBack) {
  jack.ports.AddPort("Keys");
  app->StartWatching();
  ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  record("120", false);
  ASSERT_TRUE(WaitUntil([&] { return jack.ports.ListenCount("Keys") == 1 && app->View().StopEnabled; }));
  jack.ports.Push("Keys", {0x90, 60, 100});
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().CountOf(0) == 1; }));

  kill();
  ASSERT_TRUE(WaitUntil([&] {
    return app->View().Status == "Recording... (MIDI system JACK has gone; waiting for it to come back)";
  })) << app->View().Status;
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows() == Rows{{"Keys (disconnected)", IndicatorGone, true}}; }));
  jack.up.store(true);
  ASSERT_TRUE(WaitUntil([&] { return app->View().Status == "Recording... (MIDI system JACK is back)"; }))
      << app->View().Status;
  // The take's device is found again, under its name.
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows() == Rows{{"Keys", IndicatorIdle, false}}; }));
  jack.ports.Push("Keys", {0x80, 60, 0});
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().CountOf(0) == 2; }));
  app->StopButton()->click();
  RunPosted();
  saveDialogs.back().Done((tempDir() / "take.mid").string());
  ASSERT_EQ(saves.size(), 1u);
  std::vector<midi::Message> stored;
  for (const auto& e : saves[0].Take.Tracks.at(0)) stored.push_back(e.Message);
  EXPECT_EQ(stored, (std::vector<midi::Message>{{0x90, 60, 100}, {0x80, 60, 0}}));

  // While idle: no device, and why; then Record once the system is back.
  kill();
  ASSERT_TRUE(WaitUntil([&] {
    return app->View() ==
           AppView{"MIDI system JACK has gone; waiting for it to come back", app->View().Elapsed, "-", false, false};
  })) << app->View().Status;
  jack.up.store(true);
  ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  EXPECT_EQ(app->View().Status, "MIDI system JACK is back");
  record("120", false);
  ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
  EXPECT_EQ(app->View().Status, "Recording...") << "said once";
}

}  // namespace
}  // namespace veltro::ui
