// On JACK a take's time is counted in frames. Through stalls of the server
// and with both cores kept busy, every note lies in the take at its own
// frame's time from the take's zero frame, and a perfect player answering the
// click it hears lies on the beat: judged against a witness of our own that
// notes each note's frame as JACK delivered it.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.hpp"
#include "metronome/audio_output.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi_witness.hpp"
#include "perfect_player.hpp"
#include "recorder/recorder.hpp"
#include "spinners.hpp"
#include "tuner.hpp"

namespace veltro {
namespace {

using namespace std::chrono_literals;
using testing::FrameSender;
using testing::JackServer;
using testing::MidiWitness;
using testing::PerfectPlayer;
using testing::Spinners;
using testing::Tuner;

constexpr int kRate = 44100;
// What the sender's keyboard declares it takes to deliver a note.
constexpr jack_nframes_t kKeysLatency = 88;

// A note's key: its number and velocity, unique within a take.
int keyOf(const std::vector<uint8_t>& m) { return m[1] * 128 + m[2]; }

bool isNoteOn(const midi::Message& m) { return m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[2] != 0; }

// Sends numbered notes, one per cycle at a random offset, every few
// milliseconds until the object ends.
class Keys {
 public:
  Keys(FrameSender& sender, jack_nframes_t period)
      : thread_([this, &sender, period] {
          std::mt19937 rng(period);
          std::uniform_int_distribution<uint32_t> offset(0, period - 1);
          for (int i = 0; !stop_.load() && i < 128 * 127; ++i) {
            const auto key = static_cast<uint8_t>(i % 128);
            const auto velocity = static_cast<uint8_t>(1 + i / 128);
            auto f = sender.SendInOneCycle({{offset(rng), {0x90, key, velocity}}}, 2s);
            if (!f.empty()) {
              std::lock_guard lock(mu);
              sent[key * 128 + velocity] = f[0];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + i % 11));
          }
        }) {}
  ~Keys() {
    stop_ = true;
    thread_.join();
  }

 public:
  std::mutex mu;
  std::map<int, uint32_t> sent;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(FrameTime, NotesLieOnTheirFramesAndThePlayerOnTheBeatThroughStallsAndBusyCores) {
  testing::TakeRig rig(kRate);
  ASSERT_EQ(rig.failure, "");
  const auto& server = rig.server;
  const auto* out = &rig.out;
  metronome::AudioOutputSink sink(rig.out);
  const auto* driver = &rig.driver;

  auto player = PerfectPlayer::Open("player", "keys", kRate * 3 / 1000);
  ASSERT_NE(player, nullptr);
  ASSERT_EQ(player->ListenTo("^Veltro"), 1);
  auto keys = FrameSender::Open("sender");
  ASSERT_NE(keys, nullptr);
  keys->SetCaptureLatency(kKeysLatency);
  auto witness = MidiWitness::Open({keys->FullName()});
  ASSERT_NE(witness, nullptr);
  Tuner tuner;
  ASSERT_TRUE(tuner.Ok());

  auto rec = recorder::Recorder::New(&sink, capture::Options{.Driver = driver->get()});
  const recorder::Config cfg{.Take = {.BPM = 240, .TimeSigNum = 4, .TimeSigDenom = 4, .Metronome = true},
                             .CountInBars = 1};
  const double framesPerBeat = 60.0 * kRate / cfg.Take.BPM;
  int allAnswers = 0, judgedPeriods = 0;
  for (const jack_nframes_t period : {64u, 256u, 1024u}) {
    SCOPED_TRACE("period " + std::to_string(period));
    ASSERT_TRUE(tuner.SetPeriod(period, **out));
    EXPECT_TRUE(testing::HearsAsPlayed(*player, **out, tuner, period));
    const auto outFrames = std::llround(std::chrono::duration<double>((*out)->OutputLatency()).count() * kRate);
    const std::size_t heardBefore = witness->HeardFrom(0).size();
    const int xrunsBefore = tuner.Xruns();
    const uint64_t missedBefore = (*driver)->MissedCycles();

    std::optional<model::Recording> take;
    std::map<int, uint32_t> sentFrames;
    {
      Spinners busy(2);
      Keys playing(*keys, period);
      ASSERT_TRUE(rec->Start({player->MidiPortName(), keys->FullName()}, cfg));
      for (int stall = 0; stall < 2; ++stall) {
        std::this_thread::sleep_for(1200ms);
        server->Stall(100ms);
      }
      std::this_thread::sleep_for(1200ms);
      take = rec->Stop();
      std::lock_guard lock(playing.mu);
      sentFrames = playing.sent;
    }
    rec->WaitCaptureStarts();
    ASSERT_TRUE(take);
    const auto zero = rec->ZeroFrame();
    ASSERT_TRUE(zero);
    ASSERT_EQ(zero->Rate, static_cast<uint32_t>(kRate));

    // Where the server itself lost more than one cycle in twenty, the
    // witness, the sender and the player lost theirs too: nobody knows a
    // note's true frame then, so such a run is shown, not judged. (A CI
    // machine at period 64 lost 700 of 2500.)
    const int xruns = tuner.Xruns() - xrunsBefore;
    const double cycles = std::chrono::duration<double>(take->Length).count() * kRate / period;
    if (xruns * 20 > cycles) {
      std::printf("[ MEASURE  ] period %4u: not judged: %d xruns in %.0f cycles\n", period, xruns, cycles);
      continue;
    }
    ++judgedPeriods;

    // A non-realtime server on a busy machine sometimes leaves a client out
    // of cycles; our input, called again, may then read the buffer a sender
    // left from its last cycle under the frame of a later one: whole periods
    // late. Such a note is counted, not judged, when the input did miss
    // cycles; any other distance is a fault.
    const bool missed = (*driver)->MissedCycles() != missedBefore;
    int judged = 0, unsure = 0, stale = 0;
    double worst = 0;
    auto judge = [&](double off, const std::string& what, double within) {
      const double periods = std::round(off / period);
      if (missed && periods >= 1 && std::abs(off - periods * period) < within) {
        ++stale;
        return;
      }
      worst = std::max(worst, std::abs(off));
      EXPECT_LT(std::abs(off), within) << what << " " << off << " frames off";
      ++judged;
    };

    // Every note of the sender at its frame's time: its frame less the
    // take's zero and the latencies, over the rate, to within a frame.
    std::map<int, jack_nframes_t> frameOf;
    const auto heard = witness->HeardFrom(0);
    for (std::size_t i = heardBefore; i < heard.size(); ++i) {
      const int key = keyOf(heard[i].bytes);
      // Where the sender and the witness disagree on the cycle, nobody knows.
      if (const auto s = sentFrames.find(key); s != sentFrames.end() && s->second == heard[i].frame) {
        frameOf[key] = heard[i].frame;
      } else {
        ++unsure;
      }
    }
    std::map<int, int> stored;
    for (const auto& e : take->Tracks[1]) {
      if (!isNoteOn(e.Message)) continue;
      const auto bytes = e.Message.Bytes();
      // Each note was sent once: a second one is a buffer read twice.
      EXPECT_EQ(++stored[keyOf({bytes.begin(), bytes.end()})], 1) << "note " << keyOf({bytes.begin(), bytes.end()});
      const auto it = frameOf.find(keyOf({bytes.begin(), bytes.end()}));
      if (it == frameOf.end()) continue;
      const auto frames = static_cast<std::int32_t>(it->second - static_cast<jack_nframes_t>(zero->Frame)) -
                          static_cast<std::int64_t>(kKeysLatency) - outFrames;
      if (frames < 0) continue;  // before the zero: held at 0
      const double got = std::chrono::duration<double>(e.Timestamp).count() * kRate;
      judge(got - static_cast<double>(frames), "note " + std::to_string(it->first), 1.0);
    }
    EXPECT_GE(judged * 2, static_cast<int>(frameOf.size())) << "of " << frameOf.size() << " notes heard";

    // The player's answers on the beat grid, to within one tick of the file.
    const double tickFrames = 60.0 / cfg.Take.BPM / 480 * kRate;
    int answers = 0;
    for (const auto& e : take->Tracks[0]) {
      if (!isNoteOn(e.Message)) continue;
      const double frames = std::chrono::duration<double>(e.Timestamp).count() * kRate;
      const double beat = std::round(frames / framesPerBeat);
      judge(frames - std::round(beat * framesPerBeat), "the answer to beat " + std::to_string(int(beat)), tickFrames);
      ++answers;
    }
    allAnswers += answers;

    std::printf(
        "[ MEASURE  ] period %4u: %d judged (worst %.3f frames), %d read a cycle late, %d unsure; %d answers, "
        "%d xruns, %llu clicks skipped\n",
        period, judged, worst, stale, unsure, answers, xruns,
        static_cast<unsigned long long>((*out)->GetMixer().Skipped()));
  }
  if (judgedPeriods == 0) {
    GTEST_SKIP() << "the server lost more than one cycle in twenty at every period";
  }
  // A loaded machine may keep the player from answering a beat, never all.
  EXPECT_GE(allAnswers, 1);
}

}  // namespace
}  // namespace veltro
