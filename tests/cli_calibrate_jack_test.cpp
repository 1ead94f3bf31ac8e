// veltro-rec --calibrate on a private JACK server: a player who answers each
// click it hears a fixed delay later than the latencies JACK reports gets
// that delay as the latency offset, kept in the settings; a player whose
// answers scatter is told so, and the settings stay as they were. Times are
// the frames JACK gives the clicks and the answers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "model/state.hpp"
#include "perfect_player.hpp"

namespace veltro::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr jack_nframes_t kRate = JackServer::kSampleRate;
constexpr jack_nframes_t kKeysLatency = kRate * 3 / 1000;
// A tempo slow enough that the player is listening before the first click.
const std::string kBPM = "60";

jack_nframes_t frames(double ms) { return static_cast<jack_nframes_t>(std::lround(ms * kRate / 1000)); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Calibrate : public VeltroRec {
 protected:
  // Runs veltro-rec --calibrate while player listens to its clicks.
  RunResult calibrate(PerfectPlayer& player) {
    auto child = Child::Spawn({kRec, "--calibrate", "--bpm", kBPM}, {"XDG_CONFIG_HOME=" + config_.string()});
    if (!child) return {};
    // The clicks' port is there by now; the first click comes a beat later.
    EXPECT_TRUE(child->WaitForStderr("calibrating at 60 BPM", 30s)) << child->Stderr();
    EXPECT_EQ(player.ListenTo("^Veltro"), 1);
    RunResult r;
    r.status = child->Wait(60s);
    r.out = child->Stdout();
    r.err = ownLines(child->Stderr());
    return r;
  }

  fs::path settingsFile() const { return config_ / "Veltro" / "state.json"; }
  void writeSettings(const std::string& content) {
    fs::create_directories(settingsFile().parent_path());
    std::ofstream(settingsFile(), std::ios::binary) << content;
  }

  TempDir configTemp_;
  fs::path config_ = configTemp_.Path();
};

TEST_F(Calibrate, APlayerLateByFortyMillisecondsBeyondTheReportedLatenciesGetsAFortyMillisecondOffsetKept) {
  writeSettings(R"({"bpm": 96, "latency_offset_ms": 12.5})");
  auto player = PerfectPlayer::Open("player", "keys", kKeysLatency, {frames(40)});
  ASSERT_NE(player, nullptr);

  const RunResult r = calibrate(*player);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(player->Missed(), 0);
  const std::string heard = std::to_string(player->NoteFrames().size());
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("\\d\\d:\\d\\d:\\d\\d latency offset 40 ms, the median of " + heard +
                        " taps \\(spread 0\\.0 ms\\); kept in \"" + settingsFile().string() + "\"\n$")))
      << r.err;
  EXPECT_GE(player->NoteFrames().size(), 7u);

  auto saved = model::DecodeState(readFile(settingsFile()));
  ASSERT_TRUE(saved);
  model::AppState want = model::NewAppState();
  want.Take.BPM = 96;
  want.LatencyOffsetMs = 40;
  EXPECT_EQ(*saved, want);
}

TEST_F(Calibrate, ScatteredAnswersAreRefusedAndTheSettingsStayAsTheyWere) {
  const std::string settings = R"({"bpm": 96, "latency_offset_ms": 12.5})";
  writeSettings(settings);
  auto player = PerfectPlayer::Open(
      "player", "keys", kKeysLatency,
      {frames(0), frames(80), frames(20), frames(120), frames(40), frames(100), frames(10), frames(60)});
  ASSERT_NE(player, nullptr);

  const RunResult r = calibrate(*player);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^veltro-rec: the taps are too scattered to trust: the middle half "
                                                  "of \\d taps lies \\d+\\.\\d ms apart, more than 30 ms; the latency "
                                                  "offset stays 12\\.5 ms\n$",
                                                  std::regex::multiline)))
      << r.err;
  EXPECT_EQ(readFile(settingsFile()), settings);
}

}  // namespace
}  // namespace veltro::testing
