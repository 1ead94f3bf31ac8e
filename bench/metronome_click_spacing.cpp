// Spacing of click onsets against the beat interval, in frames, as a JACK
// client of our own hears them, on a private JACK server (dummy backend,
// 44.1 kHz) at periods 256 and 1024. "at once" plays each click in the next
// buffer after the beat thread wakes at its deadline (how clicks were played
// before they were scheduled); "scheduled" is the metronome handing each
// click over ahead of its beat, placed on its frame by the audio callback.
// Usage: metronome_click_spacing [beats=41] [bpm=240]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "click_witness.hpp"
#include "jack_server.hpp"
#include "metronome/audio_output.hpp"
#include "metronome/metronome.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using veltro::testing::ClickWitness;

namespace {

// The old path: a thread that sleeps until each beat and starts the click then.
void playAtOnce(veltro::metronome::AudioOutput& out, int beats, std::chrono::nanoseconds interval) {
  const Clock::time_point start = Clock::now() + 50ms;
  for (int k = 0; k < beats; ++k) {
    std::this_thread::sleep_until(start + k * interval);
    out.Play(out.Click(k % 4 == 0));
  }
}

void playScheduled(const std::shared_ptr<veltro::metronome::AudioOutput>& out, int beats, double bpm) {
  veltro::metronome::AudioOutputSink sink(out);
  auto m = veltro::metronome::Metronome::New(&sink);
  std::atomic<int> reported{0};
  m->Start(4, [&](std::int64_t, bool, auto) { ++reported; }, bpm);
  while (reported < beats) std::this_thread::sleep_for(5ms);
  m->Stop();
}

std::string summary(std::vector<std::int64_t> err) {
  if (err.empty()) return "no gap without an xrun";
  for (auto& e : err) e = std::abs(e);
  std::sort(err.begin(), err.end());
  char line[160];
  std::snprintf(line, sizeof line, "median %lld  p90 %lld  max %lld", static_cast<long long>(err[err.size() / 2]),
                static_cast<long long>(err[err.size() * 9 / 10]), static_cast<long long>(err.back()));
  return line;
}

void report(const char* how, unsigned period, const std::vector<ClickWitness::Onset>& heard, double interval) {
  const auto clock = veltro::testing::SpacingErrors(heard, interval, 44100);
  std::printf("%-10s period %4u: %zu onsets, %zu gaps without xrun; |error| frames on JACK's clock: %s\n", how, period,
              heard.size(), clock.size(), summary(clock).c_str());
  std::printf("%-10s period %4u: |error| frames on the frame count: %s\n", how, period,
              summary(veltro::testing::FrameSpacingErrors(heard, interval, 44100)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int beats = argc > 1 ? std::atoi(argv[1]) : 41;
  const double bpm = argc > 2 ? std::atof(argv[2]) : 240;
  auto server = veltro::testing::JackServer::Start(44100, 256);
  if (!server) return 1;
  auto out = veltro::metronome::NewAudioOutput(veltro::metronome::DefaultContextOptions());
  if (!out || (*out)->Backend() != "jack") {
    std::fprintf(stderr, "no JACK output\n");
    return 1;
  }
  auto witness = ClickWitness::Open();
  if (!witness || witness->ConnectFrom("^Veltro") != 1) return 1;
  const double seconds = 60.0 / bpm;
  const auto interval = veltro::metronome::BeatInterval(bpm);
  for (const unsigned period : {256u, 1024u}) {
    jack_set_buffer_size(witness->Client(), period);
    std::this_thread::sleep_for(300ms);
    const std::uint64_t xruns = witness->Xruns();
    jack_nframes_t from = witness->Now();
    playAtOnce(**out, beats, interval);
    std::this_thread::sleep_for(200ms);
    report("at once", period, witness->Between(from, witness->Now()), seconds);
    from = witness->Now();
    const std::uint64_t late = (*out)->GetMixer().LateStarts();
    playScheduled(*out, beats, bpm);
    std::this_thread::sleep_for(200ms);
    report("scheduled", period, witness->Between(from, witness->Now()), seconds);
    std::printf("period %u: %llu xruns, %llu scheduled clicks started late\n", period,
                static_cast<unsigned long long>(witness->Xruns() - xruns),
                static_cast<unsigned long long>((*out)->GetMixer().LateStarts() - late));
  }
  return 0;
}
