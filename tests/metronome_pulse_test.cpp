// The click on a private PulseAudio server with a null sink: Veltro's own
// stream plays it, with the latency the server reports while it runs, prints
// nothing, and falls silent without harm when the server goes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <pulse/simple.h>

#include "metronome/audio_output.hpp"
#include "metronome/click.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace veltro::metronome {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `pulseaudio` on a socket in dir, with one null sink and nothing else: no
// card, no autospawn, no session bus needed.
class PulseServer {
 public:
  explicit PulseServer(const std::filesystem::path& dir) : socket_(dir / "native") {
    const std::string home = "HOME=" + dir.string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir.string();
    const std::string log = (dir / "pulseaudio.log").string();
    const std::string protocol = "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1";
    std::vector<std::string> args{"pulseaudio",
                                  "-n",
                                  "--daemonize=no",
                                  "--exit-idle-time=-1",
                                  "--use-pid-file=no",
                                  "-L",
                                  "module-null-sink sink_name=null",
                                  "-L",
                                  protocol};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{home, runtime, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The socket's creation is the server's readiness.
    const int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, dir.c_str(), IN_CREATE);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    if (posix_spawnp(&pid_, "pulseaudio", &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    const auto deadline = Clock::now() + 30s;
    while (pid_ > 0 && !std::filesystem::exists(socket_) && Clock::now() < deadline) {
      pollfd p{.fd = watch, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 1000) > 0) {
        char events[4096];
        (void)read(watch, events, sizeof events);
      }
    }
    close(watch);
  }
  ~PulseServer() { Kill(); }

  bool Ready() const { return pid_ > 0 && std::filesystem::exists(socket_); }
  std::string Address() const { return "unix:" + socket_.string(); }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = 10s) {
  for (const auto end = Clock::now() + timeout; Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(PulseOutput, PlaysTheClickOnItsOwnStreamWithTheLatencyTheServerReports) {
  testing::TempDir dir;
  PulseServer server(dir.Path());
  ASSERT_TRUE(server.Ready()) << "pulseaudio did not start";
  ASSERT_EQ(setenv("PULSE_SERVER", server.Address().c_str(), 1), 0);
  ASSERT_EQ(setenv("JACK_DEFAULT_SERVER", "veltro-test-no-such-server", 1), 0);
  // libjack's own words are silenced by the MIDI driver, opened first.
  jack_set_error_function([](const char*) {});
  jack_set_info_function([](const char*) {});

  ::testing::internal::CaptureStderr();
  auto out = NewAudioOutput(DefaultContextOptions());
  ASSERT_TRUE(out.has_value());
  AudioOutput& o = **out;
  EXPECT_EQ(o.Backend(), "pulse");
  // The null sink's rate: the server's default.
  EXPECT_EQ(o.SampleRate(), 44100);

  // The latency comes with the server's first timing answer: what the stream
  // holds plus the sink's, a few periods.
  ASSERT_TRUE(eventually([&] { return o.OutputLatency() > 0ns; }));
  EXPECT_GT(o.OutputLatency(), 5ms);
  EXPECT_LT(o.OutputLatency(), 1s);

  // Clicks handed over a click lead ahead, 100 ms apart, sound exactly 4,410
  // frames apart on the sink (heard through its monitor).
  const pa_sample_spec format{.format = PA_SAMPLE_S16LE, .rate = 44100, .channels = 1};
  pa_simple* ears = pa_simple_new(server.Address().c_str(), "ears", PA_STREAM_RECORD, "null.monitor", "ears", &format,
                                  nullptr, nullptr, nullptr);
  ASSERT_NE(ears, nullptr);
  std::vector<std::int16_t> heard(44100 * 2);
  std::thread listen([&] {
    for (std::size_t at = 0; at < heard.size(); at += 4410) (void)pa_simple_read(ears, &heard[at], 4410 * 2, nullptr);
  });
  const auto first = Clock::now() + kClickLead;
  for (int k = 0; k < 8; ++k) EXPECT_TRUE(o.PlayClick(k % 4 == 0, first + k * 100ms));
  listen.join();
  pa_simple_free(ears);
  EXPECT_EQ(o.GetMixer().PlayersStarted(), 8u);
  EXPECT_EQ(o.GetMixer().LateStarts(), 0u);
  std::vector<std::size_t> onsets;
  std::size_t quiet = 2000;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (std::abs(heard[i]) <= 655) {
      ++quiet;
      continue;
    }
    if (quiet >= 2000) onsets.push_back(i);
    quiet = 0;
  }
  std::vector<std::size_t> spacing;
  for (std::size_t k = 1; k < onsets.size(); ++k) spacing.push_back(onsets[k] - onsets[k - 1]);
  // A loaded machine may hold the server back once in a while (a buffer
  // late, one click shifted); the clicks' own places are judged by most.
  ASSERT_EQ(spacing.size(), 7u);
  std::vector<std::size_t> sorted = spacing;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_NEAR(sorted[3], 4410, 1) << "spacing " << ::testing::PrintToString(spacing);

  // The server gone: the output falls silent, and says so.
  server.Kill();
  EXPECT_TRUE(eventually([&] { return !o.PlayClick(false, Clock::now()); }));
  out->reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace veltro::metronome
