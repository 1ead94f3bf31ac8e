#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "click_witness.hpp"
#include "jack_server.hpp"
#include "metronome/audio_output.hpp"
#include "metronome/click.hpp"
#include "metronome/jack_output.hpp"
#include "metronome/metronome.hpp"

namespace veltro::metronome {
namespace {

using namespace std::chrono_literals;
using testing::ClickWitness;
using testing::JackServer;

// From the zero crossings of the first 30 ms after the onset.
double frequencyOf(const ClickWitness::Onset& onset, int rate) {
  const std::size_t len = std::min(onset.samples.size(), static_cast<std::size_t>(rate) * 30 / 1000);
  int crossings = 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((onset.samples[i - 1] < 0) != (onset.samples[i] < 0)) ++crossings;
  }
  return crossings / (2.0 * static_cast<double>(len) / rate);
}

// Sets the server's period and waits until the output has seen it.
bool setPeriod(JackServer& server, const AudioOutput& out, jack_nframes_t frames) {
  if (!server.SetPeriod(static_cast<int>(frames))) return false;
  for (int i = 0; i < 200 && out.BufferFrames() != frames; ++i) std::this_thread::sleep_for(10ms);
  return out.BufferFrames() == frames;
}

// Plays `beats` beats at bpm and returns the onsets the witness heard meanwhile.
std::vector<ClickWitness::Onset> playBeats(AudioSink& sink, ClickWitness& witness, double bpm, int beats) {
  const jack_nframes_t from = witness.Now();
  auto m = Metronome::New(&sink);
  std::mutex mu;
  std::condition_variable cv;
  int reported = 0;
  m->Start(
      4,
      [&](std::int64_t, bool, auto) {
        std::lock_guard lock(mu);
        ++reported;
        cv.notify_all();
      },
      bpm);
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return reported >= beats; });
  }
  m->Stop();
  m.reset();
  std::this_thread::sleep_for(200ms);  // the last click's samples reach the witness
  return witness.Between(from, witness.Now());
}

class MetronomeJack : public ::testing::TestWithParam<int> {};

// Clicks start on the frame of their beat, whatever the period: the spacing
// of onsets heard by a JACK client of our own is the beat interval to the
// frame, at the server's own rate, with the accent higher.
TEST_P(MetronomeJack, ClickOnsetsAreSpacedExactlyOneBeatApartAtEveryPeriod) {
  const int rate = GetParam();
  auto server = JackServer::Start(rate, 256);
  ASSERT_NE(server, nullptr);

  auto out = NewAudioOutput(DefaultContextOptions());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  (*out)->WaitReady();
  ASSERT_EQ((*out)->Backend(), "jack");
  EXPECT_EQ((*out)->SampleRate(), rate);
  EXPECT_EQ((*out)->Click(true), MakeClick(true, rate));

  auto witness = ClickWitness::Open();
  ASSERT_NE(witness, nullptr);
  ASSERT_EQ(witness->ConnectFrom("^Veltro"), 1);
  AudioOutputSink sink(*out);

  constexpr double kBpm = 240;
  constexpr double kInterval = 0.25;
  constexpr int kBeats = 9;
  constexpr std::size_t kGapsToJudge = 4;
  int judged = 0;
  for (const jack_nframes_t period : {64u, 256u, 1024u}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz, period " + std::to_string(period));
    ASSERT_TRUE(setPeriod(*server, **out, period));
    // A gap spanning an xrun says nothing (see ClickWitness), so runs repeat
    // while a loaded machine leaves too few gaps without one. The pitch is
    // judged on runs without xruns, whose onsets are all heard.
    std::vector<std::int64_t> errors, frameErrors;
    std::uint64_t xruns = 0;
    for (int run = 0; run < 8 && errors.size() < kGapsToJudge; ++run) {
      const std::uint64_t lateBefore = (*out)->GetMixer().LateStarts();
      const std::uint64_t xrunsBefore = witness->Xruns();
      const std::vector<ClickWitness::Onset> heard = playBeats(sink, *witness, kBpm, kBeats);
      xruns += witness->Xruns() - xrunsBefore;
      // A late click (the clocks jumped at an xrun) starts off its frame.
      if ((*out)->GetMixer().LateStarts() != lateBefore) continue;
      if (witness->Xruns() == xrunsBefore) {
        ASSERT_EQ(heard.size(), static_cast<std::size_t>(kBeats));
      }
      const std::vector<std::int64_t> e = testing::SpacingErrors(heard, kInterval, rate);
      const std::vector<std::int64_t> f = testing::FrameSpacingErrors(heard, kInterval, rate);
      errors.insert(errors.end(), e.begin(), e.end());
      frameErrors.insert(frameErrors.end(), f.begin(), f.end());
      for (std::size_t k = 0; k < heard.size() && witness->Xruns() == xrunsBefore; ++k) {
        EXPECT_NEAR(frequencyOf(heard[k], rate), k % 4 == 0 ? 1200 : 800, 50) << "click " << k;
      }
    }
    if (errors.empty()) {
      std::printf("[ NOTE     ] %d Hz, period %u not judged: %llu xruns, no gap without one\n", rate, period,
                  static_cast<unsigned long long>(xruns));
      continue;
    }
    ++judged;
    std::string raw;
    for (const auto e : frameErrors) raw += std::to_string(e) + " ";
    for (const auto e : errors) EXPECT_LE(std::abs(e), 1) << "frame count errors: " << raw;
  }
  EXPECT_GE(judged, 1) << "no period ran without xruns";

  // The output latency is the playback latency JACK reports for Veltro's port
  // (on jackd's dummy driver, that of the playback port it feeds; PipeWire's
  // null sink declares none).
  jack_latency_range_t range{};
  const char** ours = jack_get_ports(witness->Client(), "^Veltro", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  ASSERT_NE(ours, nullptr);
  jack_port_get_latency_range(jack_port_by_name(witness->Client(), ours[0]), JackPlaybackLatency, &range);
  jack_free(ours);
  if (server->ServerKind() == JackServer::Kind::Jackd) {
    EXPECT_GT(range.max, 0u);
  }
  EXPECT_EQ((*out)->OutputLatency(), std::chrono::nanoseconds(std::int64_t{range.max} * 1'000'000'000 / rate));
  EXPECT_EQ(sink.OutputLatency(), (*out)->OutputLatency());
}

INSTANTIATE_TEST_SUITE_P(Rates, MetronomeJack, ::testing::Values(44100, 48000),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param) + "Hz"; });

// An idle output rests (its client leaves the graph, so it costs the server
// nothing); a metronome started afterwards wakes it in time for its first
// click, which lands on its frame, and the port's connections and latency
// figure come back with it.
TEST(MetronomeJackRest, AnIdleOutputRestsAndWakesInTimeForTheFirstClickWithItsConnections) {
  auto server = JackServer::Start();
  ASSERT_NE(server, nullptr);
  auto out = NewAudioOutput(DefaultContextOptions());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_EQ((*out)->Backend(), "jack");
  JackOutput* jack = (*out)->Jack();
  ASSERT_NE(jack, nullptr);
  auto witness = ClickWitness::Open();
  ASSERT_NE(witness, nullptr);
  ASSERT_EQ(witness->ConnectFrom("^Veltro"), 1);
  const auto latency = (*out)->OutputLatency();
  if (server->ServerKind() == JackServer::Kind::Jackd) {
    EXPECT_GT(latency, 0ns);
  }
  AudioOutputSink sink(*out);

  constexpr int kBeats = 5;
  int judged = 0;
  for (int run = 0; run < 10 && judged == 0; ++run) {
    jack->SetRestAfter(200ms);
    for (int i = 0; i < 500 && jack->Active(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(jack->Active());
    EXPECT_EQ((*out)->OutputLatency(), latency) << "kept while resting";
    jack->SetRestAfter(10s);

    const std::uint64_t lateBefore = (*out)->GetMixer().LateStarts();
    const std::uint64_t xrunsBefore = witness->Xruns();
    const std::vector<ClickWitness::Onset> heard = playBeats(sink, *witness, 240, kBeats);
    EXPECT_TRUE(jack->Active());
    // Heard at all: the witness's connection was remade.
    ASSERT_FALSE(heard.empty());
    // As above: a run with an xrun or a late click (a busy machine's) says
    // nothing; one that wakes too slowly is late every time.
    if (witness->Xruns() != xrunsBefore || (*out)->GetMixer().LateStarts() != lateBefore) continue;
    ++judged;
    EXPECT_EQ(heard.size(), static_cast<std::size_t>(kBeats));
    for (const auto e : testing::SpacingErrors(heard, 0.25, JackServer::kSampleRate)) EXPECT_LE(std::abs(e), 1);
    EXPECT_EQ((*out)->OutputLatency(), latency);
  }
  // Resting and waking with the connections are judged above on every run;
  // the timing only on a clean one, which a machine this busy may not give.
  if (judged == 0) std::printf("[ NOTE     ] timing not judged: every run had an xrun or a late click\n");
}

// Counts the clicks handed to the output.
class CountingSink : public AudioSink {
 public:
  explicit CountingSink(std::shared_ptr<AudioOutput> out) : sink_(std::move(out)) {}
  void PlayClick(bool accent, TimePoint due) override {
    sink_.PlayClick(accent, due);
    ++handed;
  }
  void CancelClick(TimePoint due) override { sink_.CancelClick(due); }
  std::atomic<int> handed{0};

 private:
  AudioOutputSink sink_;
};

// A Stop between a click's hand-over and its beat keeps that click silent;
// then the server goes away, which leaves a silent metronome: clicks are
// refused, beats go on, and the output closes without waiting on the dead
// server.
TEST(MetronomeJackStopAndServerGone, AStoppedClickNeverSoundsAndADeadServerLeavesSilence) {
  auto server = JackServer::Start();
  ASSERT_NE(server, nullptr);
  const std::vector<std::uint8_t> click = MakeClick(true, 44100);  // outlives the output
  auto out = NewAudioOutput(DefaultContextOptions());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_EQ((*out)->Backend(), "jack");
  auto witness = ClickWitness::Open();
  ASSERT_NE(witness, nullptr);
  ASSERT_EQ(witness->ConnectFrom("^Veltro"), 1);

  {
    // At 60 BPM with a lead of half a beat, beat 1's click waits in the
    // mixer for half a second.
    CountingSink counting(*out);
    const jack_nframes_t from = witness->Now();
    auto m = Metronome::New(&counting, 500ms);
    m->Start(4, nullptr, 60);
    while (counting.handed < 2) std::this_thread::sleep_for(5ms);
    m->Stop();
    m.reset();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(witness->Between(from, witness->Now()).size(), 1u);
    EXPECT_EQ((*out)->GetMixer().Cancelled(), 1u);
  }

  AudioOutputSink sink(*out);
  auto m = Metronome::New(&sink);
  std::atomic<int> beats{0};
  m->Start(4, [&](std::int64_t, bool, auto) { ++beats; }, 600);
  while (beats < 2) std::this_thread::sleep_for(5ms);
  server->Stop();
  for (int i = 0; i < 500 && (*out)->Play(click); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE((*out)->Play(click));
  const int before = beats;
  while (beats < before + 3) std::this_thread::sleep_for(5ms);
  m.reset();
  const auto t0 = std::chrono::steady_clock::now();
  out->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A server killed and started again under its name: the output's client
// goes with the first and comes back on the second, where beats follow the
// new server's frames and a click sounds.
TEST(MetronomeJackRestart, AnOutputWhoseServerIsStartedAgainPlaysOnTheNewOne) {
  if (JackServer::KindFromEnvironment() == JackServer::Kind::PipeWire) {
    GTEST_SKIP() << "the fixture starts only jackd again";
  }
  auto server = JackServer::Start();
  ASSERT_NE(server, nullptr);
  const std::vector<std::uint8_t> click = MakeClick(true, JackServer::kSampleRate);  // outlives the output
  auto out = NewAudioOutput(DefaultContextOptions());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_EQ((*out)->Backend(), "jack");
  JackOutput* jack = (*out)->Jack();
  ASSERT_NE(jack, nullptr);
  auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };

  server->Crash();
  ASSERT_TRUE(waitFor([&] { return !jack->Alive(); }));
  EXPECT_FALSE((*out)->Play(click));
  ASSERT_TRUE(server->StartAgain());
  ASSERT_TRUE(waitFor([&] { return jack->Alive() && jack->Active(); }));
  const std::uint64_t rendered = (*out)->GetMixer().BuffersRendered();
  ASSERT_TRUE(waitFor([&] { return (*out)->GetMixer().BuffersRendered() > rendered; }));

  // Beats counted on the new server's frames are reported when their frame
  // comes, not on what the old server's cycles said of the clock.
  {
    AudioOutputSink sink(*out);
    const std::optional<FrameStamp> now = sink.FrameNow();
    ASSERT_TRUE(now.has_value());
    const FrameStamp first{now->Frame + static_cast<std::uint64_t>(now->Rate / 10), now->Rate};
    const double framesPerBeat = now->Rate / 4.0;  // 240 BPM
    std::mutex mu;
    std::vector<std::int64_t> early;  // frames by which each report came before its beat
    auto m = Metronome::New(&sink);
    m->Start(
        4,
        [&](std::int64_t beat, bool, auto) {
          const std::optional<FrameStamp> at = sink.FrameNow();
          const auto due = first.Frame + static_cast<std::uint64_t>(std::llround(beat * framesPerBeat));
          std::lock_guard lock(mu);
      // The latest cycle's first frame: up to a period behind the frame now.
          early.push_back(at ? static_cast<std::int64_t>(due) -
                                   static_cast<std::int64_t>(at->Frame + (*out)->BufferFrames())
                             : INT64_MAX);
        },
        240, std::nullopt, first);
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(mu);
      return early.size() >= 4;
    }));
    m.reset();
    // The steady clock's reading of the frames wanders by a few of them,
    // which only moves a report; the old server's had every beat at once.
    for (const auto e : early) EXPECT_LT(e, framesPerBeat / 2) << "a beat reported frames before its frame";
  }

  auto witness = ClickWitness::Open();
  ASSERT_NE(witness, nullptr);
  ASSERT_EQ(witness->ConnectFrom("^Veltro"), 1);
  const jack_nframes_t from = witness->Now();
  ASSERT_TRUE((*out)->Play(click));
  EXPECT_TRUE(waitFor([&] { return witness->Between(from, witness->Now()).size() == 1; }));
  out->reset();
}

}  // namespace
}  // namespace veltro::metronome
