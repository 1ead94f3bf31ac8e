// The window's start-up as its user's terminal shows it: the program's own
// lines only, one of them saying which MIDI and audio systems serve; nothing
// of the JACK, PulseAudio or ALSA libraries it tries on the way.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "jack_ports.hpp"
#include "jack_server.hpp"
#include "log_lines.hpp"
#include "temp_dir.hpp"

namespace veltro::testing {
namespace {

using namespace std::chrono_literals;

const std::string kWindow = VELTRO_WINDOW_PATH;

// Qt's offscreen platform says this once as the window shows; a desktop's
// platform does not.
const std::string kOffscreenLine = "This plugin does not support propagateSizeHints()";

// The window with a home of its own, offscreen.
std::unique_ptr<Child> startWindow(const TempDir& home, std::vector<std::string> env = {}) {
  const std::filesystem::path runtime = home.Path() / "runtime";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::string h = home.Path().string();
  env.insert(env.end(),
             {"QT_QPA_PLATFORM=offscreen", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config",
              "XDG_STATE_HOME=" + h + "/state", "XDG_RUNTIME_DIR=" + runtime.string(), "LANGUAGE=en", "LC_ALL=C"});
  return Child::Spawn({kWindow}, env);
}

// Its whole standard error once it has been running, without the times.
std::string stopAndRead(Child& window) {
  window.Signal(SIGTERM);
  EXPECT_EQ(window.Wait(30s), 128 + SIGTERM);
  return WithoutLogTimes(window.Stderr());
}

TEST(WindowStartUp, OnAJackServerSaysOnceThatJackServesMidiAndClicks) {
  auto server = JackServer::Start();
  ASSERT_NE(server, nullptr) << "no JACK server";
  auto keys = MidiSender::Open("Keys", "out");
  ASSERT_NE(keys, nullptr);
  TempDir home;
  auto window = startWindow(home);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->WaitForStderr("MIDI input through", 60s)) << window->Stderr();
  // Idle, the window listens to the keyboard: its start-up is over.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!AllConnected({keys->FullName()}) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(AllConnected({keys->FullName()}));
  EXPECT_EQ(stopAndRead(*window), "MIDI input through JACK; clicks through JACK\n(no time) " + kOffscreenLine + "\n");
}

TEST(WindowStartUp, WithoutAJackServerSaysWhatServesInstead) {
  TempDir home;
  // A server name nobody runs: JACK is absent, whatever this machine runs.
  auto window = startWindow(home, {"JACK_DEFAULT_SERVER=veltro-startup-test-none", "JACK_NO_START_SERVER=1"});
  ASSERT_NE(window, nullptr);
  // Shown: its start-up is over.
  ASSERT_TRUE(window->WaitForStderr(kOffscreenLine, 60s)) << window->Stderr();
  // This machine has no ALSA sequencer and no sound device besides JACK's.
  EXPECT_EQ(stopAndRead(*window),
            "no MIDI system could be reached (tried JACK, ALSA sequencer, RtMidi); no audio device could be opened: "
            "the metronome is silent\n(no time) " +
                kOffscreenLine + "\n");
}

}  // namespace
}  // namespace veltro::testing
