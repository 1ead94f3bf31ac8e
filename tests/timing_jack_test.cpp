// A musician who plays exactly with the click must find every note exactly on
// the file's beat grid: the Recorder with its click on the native JACK audio
// output and its input on the native JACK MIDI driver, a perfect player of our
// own answering each click it hears, at several periods and sample rates.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.hpp"
#include "metronome/audio_output.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "perfect_player.hpp"
#include "recorder/recorder.hpp"
#include "tuner.hpp"

namespace veltro {
namespace {

using namespace std::chrono_literals;
using testing::JackServer;
using testing::PerfectPlayer;
using testing::Tuner;

// How far each note-on lies from the nearest beat of the take's grid.
std::vector<std::chrono::nanoseconds> gridErrors(const model::Recording& take, std::chrono::nanoseconds beat) {
  std::vector<std::chrono::nanoseconds> out;
  for (const auto& e : take.Tracks[0]) {
    const auto bytes = e.Message.Bytes();
    if (bytes.size() < 3 || (bytes[0] & 0xF0) != 0x90 || bytes[2] == 0) continue;
    const auto k = (e.Timestamp + beat / 2) / beat;
    out.push_back(e.Timestamp - k * beat);
  }
  return out;
}

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

class OnTheBeat : public ::testing::TestWithParam<int> {};

TEST_P(OnTheBeat, EveryNoteOfAPerfectPlayerLiesOnTheGridAtEveryPeriod) {
  const int rate = GetParam();
  testing::TakeRig rig(rate);
  ASSERT_EQ(rig.failure, "");
  const auto* out = &rig.out;
  metronome::AudioOutputSink sink(rig.out);
  const auto* driver = &rig.driver;

  // The player's keyboard takes 3 ms to deliver a note, which it declares.
  const jack_nframes_t captureLatency = static_cast<jack_nframes_t>(rate * 3 / 1000);
  auto player = PerfectPlayer::Open("player", "keys", captureLatency);
  ASSERT_NE(player, nullptr);
  ASSERT_EQ(player->ListenTo("^Veltro"), 1);
  Tuner tuner;
  ASSERT_TRUE(tuner.Ok());

  auto rec = recorder::Recorder::New(&sink, capture::Options{.Driver = driver->get()});
  // 240 BPM: one bar of count-in and two recorded bars, the count-in's
  // answers kept in the take like the rest.
  const recorder::Config cfg{
      .Take = {.BPM = 240, .TimeSigNum = 4, .TimeSigDenom = 4, .Metronome = true, .MetronomeTrack = true},
      .CountInBars = 1};
  const auto beat = metronome::BeatInterval(cfg.Take.BPM);
  int judged = 0, cleanTakes = 0;
  for (const jack_nframes_t period : {64u, 256u, 1024u}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz, period " + std::to_string(period));
    ASSERT_TRUE(tuner.SetPeriod(period, **out));
    (void)testing::HearsAsPlayed(*player, **out, tuner, period);
    EXPECT_GE(player->PlaybackLatency(), period);
    const int xrunsBefore = tuner.Xruns();
    const auto lateBefore = (*out)->GetMixer().LateStarts();
    const auto skippedBefore = (*out)->GetMixer().Skipped();
    const int missedBefore = player->Missed();
    const std::size_t clicksBefore = player->ClickFrames().size();
    ASSERT_TRUE(rec->Start({player->MidiPortName()}, cfg));
    std::this_thread::sleep_for(3s + 200ms);
    const auto take = rec->Stop();
    ASSERT_TRUE(take);
    rec->WaitCaptureStarts();
    // A click whose frame a busy machine let pass is dropped, unanswered.
    const bool clean = tuner.Xruns() == xrunsBefore && (*out)->GetMixer().LateStarts() == lateBefore &&
                       (*out)->GetMixer().Skipped() == skippedBefore && player->Missed() == missedBefore;
    cleanTakes += clean ? 1 : 0;
    // However busy the machine, some clicks land on frames this server
    // reaches: ones counted on another server's frames never sound.
    EXPECT_GT(player->ClickFrames().size(), clicksBefore) << "no click heard";

    std::vector<std::chrono::nanoseconds> errors = gridErrors(*take, beat);
    std::vector<std::chrono::nanoseconds> off;
    for (const auto e : errors) {
      if (std::chrono::abs(e) > 1ms) off.push_back(e);
    }
    if (!clean) {
      // An xrun moves the clocks under a click or a note: such notes say
      // nothing about the arithmetic, so they are reported, not judged.
      std::string offText;
      for (const auto e : off) offText += " " + std::to_string(ms(e));
      std::printf(
          "[ NOTE     ] %d Hz, period %u: %d xruns, %llu late clicks, %d missed answers; %zu of %zu notes "
          "off the grid not judged (ms:%s)\n",
          rate, period, tuner.Xruns() - xrunsBefore,
          static_cast<unsigned long long>((*out)->GetMixer().LateStarts() - lateBefore),
          player->Missed() - missedBefore, off.size(), errors.size(), offText.c_str());
      std::erase_if(errors, [](auto e) { return std::chrono::abs(e) > 1ms; });
    } else {
      // Every beat from the count-in on was answered (the first perhaps
      // before the port was connected).
      EXPECT_GE(errors.size(), 11u);
      for (const auto e : off) ADD_FAILURE() << "a note " << ms(e) << " ms off the grid";
    }
    if (errors.empty()) continue;
    ++judged;
    std::vector<double> magnitudes;
    for (const auto e : errors) magnitudes.push_back(std::abs(ms(e)));
    std::sort(magnitudes.begin(), magnitudes.end());
    std::printf("[ MEASURE  ] %d Hz, period %4u: %zu notes, median error %.4f ms, worst %.4f ms\n", rate, period,
                magnitudes.size(), magnitudes[magnitudes.size() / 2], magnitudes.back());
  }
  // A machine too busy for a single clean take, or one answered beat, says
  // nothing about the arithmetic.
  if (cleanTakes > 0) {
    EXPECT_GE(judged, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, OnTheBeat, ::testing::Values(44100, 48000),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param) + "Hz"; });

}  // namespace
}  // namespace veltro
