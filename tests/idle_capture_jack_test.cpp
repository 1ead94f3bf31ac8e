// Capture on a private JACK server: two senders of the test's own play while
// the window is idle, and Capture turns what they played into a take whose
// times are the senders' frame times.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QPushButton>

#include <gtest/gtest.h>

#include "capture/capture.hpp"
#include "jack_ports.hpp"
#include "jack_server.hpp"
#include "midi/drivers/jack/driver.hpp"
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

// The clock map's fit between JACK's frames and the steady clock.
constexpr std::chrono::microseconds kTolerance{1500};

// One message as the take should hold it: the port it came in on, its time since the keys'
// note-on, and its raw bytes.
struct Heard {
  std::string Device;
  std::chrono::microseconds At;
  std::vector<uint8_t> Bytes;
};

class CaptureOnJack : public ::testing::Test {
 protected:
  // The server is started once for the whole suite and released into a raw static pointer so it
  // outlives each test; a failed start leaves it null, and the test body then fails at its first
  // assertion.
  static void SetUpTestSuite() { server_ = JackServer::Start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static inline JackServer* server_ = nullptr;
};

TEST_F(CaptureOnJack, PlayingWhileIdleThenCaptureGivesATakeOfExactlyThoseNotesAtTheirFrames) {
  ASSERT_NE(server_, nullptr) << "no JACK server";
  auto keys = FrameSender::Open("keys");
  auto pads = FrameSender::Open("pads");
  ASSERT_TRUE(keys && pads);
  auto jack = midi::drivers::jackdrv::Driver::Open("veltro");
  ASSERT_TRUE(jack) << jack.error().Text();
  auto watcher = midi::PortWatcher::New({.Driver = jack->get()});
  // No audio sink is passed: capturing takes no metronome output.
  auto rec = recorder::Recorder::New(nullptr, capture::Options{.Driver = jack->get(), .Watcher = watcher});
  model::AppState state;
  // The stored tempo is expected back unchanged in the captured take, as checked after Capture.
  state.Take.BPM = 100;
  ui::Window window(QStringLiteral("Veltro"));
  std::optional<model::Recording> saved;
  ui::AppOptions options;
  options.ListPorts = [d = jack->get()] { return capture::ListInPorts(d); };
  options.Driver = jack->get();
  options.Watcher = watcher;
  // The save dialog answers a moment later on the UI thread; the path it gives is ignored by the
  // save function below, which only keeps the take.
  options.AskSavePath = [](QWidget*, const std::string&, const std::string&, ui::SaveDialogDone done) {
    ui::PostToUi([done] { done("captured.mid"); });
  };
  auto app = ui::NewApp(
      &window, state, *rec,
      [&](const std::string&, const model::Recording& take) {
        saved = take;
        return Ok();
      },
      options);
  rec->SetCallbacks(app->RecorderCallbacks());
  window.SetContent(app->Content());
  window.show();
  app->StartWatching();

  const std::vector<std::string> ports{keys->FullName(), pads->FullName()};
  // Both devices must be listed and connected before anything is sent, or the first notes could
  // arrive at no one.
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows().size() == 2 && AllConnected(ports); }, 20s));
  // Active sensing lights the row without being kept: once both rows have
  // lit, the connections carry messages.
  for (size_t row = 0; row < 2; ++row) {
    FrameSender& sender = row == 0 ? *keys : *pads;
    ASSERT_TRUE(WaitUntil(
        [&] {
          // Active sensing is sent again on every poll, and RunPosted runs the queued UI work so
          // the row's indicator can change.
          sender.SendInOneCycle({{0, {0xFE}}});
          RunPosted();
          return app->Devices().Rows()[row].Fill == ui::IndicatorLit;
        },
        20s));
  }

  // Each call sends one message at the given frame offset within a single cycle and returns the
  // frames it was sent on; exactly one frame is asserted for each.
  const auto keyOn = keys->SendInOneCycle({{10, {0x90, 60, 100}}});
  const auto padCc = pads->SendInOneCycle({{40, {0xB0, 1, 64}}});
  std::this_thread::sleep_for(200ms);
  const auto keyOff = keys->SendInOneCycle({{100, {0x80, 60, 0}}});
  ASSERT_EQ(keyOn.size(), 1u);
  ASSERT_EQ(padCc.size(), 1u);
  ASSERT_EQ(keyOff.size(), 1u);
  // Microseconds from the keys' note-on frame to the given sender's frame, so the note-on itself
  // lies at 0 and each other message at its distance from it.
  auto since = [&](const FrameSender& s, uint32_t frame) {
    return std::chrono::microseconds(int64_t(s.FrameTime(frame)) - int64_t(keys->FrameTime(keyOn[0])));
  };
  // Ordered by device and then by time, matching the order in which the loop below collects the
  // take's tracks.
  const std::vector<Heard> want{
      {ports[0], 0us, {0x90, 60, 100}},
      {ports[0], since(*keys, keyOff[0]), {0x80, 60, 0}},
      {ports[1], since(*pads, padCc[0]), {0xB0, 1, 64}},
  };
  // Room for the last message to travel to the buffer on a loaded machine.
  WaitUntil([] { return false; }, 1s);

  app->CaptureButton()->click();
  ASSERT_TRUE(WaitUntil([&] { return saved.has_value(); }, 20s));
  EXPECT_EQ(saved->Take.BPM, 100);
  std::vector<Heard> got;
  for (size_t d = 0; d < saved->Devices.size(); ++d) {
    for (const auto& e : saved->Tracks[d]) {
      const auto b = e.Message.Bytes();
      got.push_back({saved->Devices[d].Name,
                     std::chrono::duration_cast<std::chrono::microseconds>(e.Timestamp),
                     {b.begin(), b.end()}});
    }
  }
  // The active-sensing bytes must not appear here, so the take holds exactly the three played
  // messages.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Device, want[i].Device);
    EXPECT_EQ(got[i].Bytes, want[i].Bytes);
    EXPECT_NEAR(double(got[i].At.count()), double(want[i].At.count()), double(kTolerance.count()));
  }

  // The callbacks are cleared before the app goes away, so the recorder holds none that point into
  // a destroyed app.
  rec->SetCallbacks({});
  app.reset();
  rec.reset();
}

}  // namespace
}  // namespace veltro
