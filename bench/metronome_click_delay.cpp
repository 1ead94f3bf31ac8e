// Delay from a click played at once to its first sample leaving the mixer, on the
// real audio output over a private JACK server (dummy backend, 256 frames).
// Usage: metronome_click_delay [clicks=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "jack_server.hpp"
#include "metronome/audio_output.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const int clicks = argc > 1 ? std::atoi(argv[1]) : 200;
  auto server = veltro::testing::JackServer::Start();
  if (!server) return 1;
  auto out = veltro::metronome::NewAudioOutput(veltro::metronome::DefaultContextOptions());
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().Text().c_str());
    return 1;
  }
  (*out)->WaitReady();
  // After WaitReady, an empty backend name means no output stream was opened.
  if ((*out)->Backend().empty()) {
    std::fprintf(stderr, "no audio stream opened\n");
    return 1;
  }
  const unsigned frames = (*out)->BufferFrames();
  // One buffer's length at 44.1 kHz, e.g. 256 frames give 5.80 ms.
  const double bufferMs = 1000.0 * frames / 44100;
  const auto& mixer = (*out)->GetMixer();

  // A fixed seed keeps runs repeatable, and pauses of 0 to 20 ms put each click at a different
  // point in the buffer cycle.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause(0, 20000);
  std::vector<std::uint64_t> buffers;
  std::vector<double> ms;
  for (int i = 0; i < clicks; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
    // Both counters are read before Play, so the loop below waits for this click's start and the
    // buffer count is taken relative to this moment.
    const std::uint64_t started = mixer.PlayersStarted();
    const std::uint64_t rendered = mixer.BuffersRendered();
    const Clock::time_point t0 = Clock::now();
    (*out)->Play((*out)->Click(i % 4 == 0));
    while (mixer.PlayersStarted() == started) std::this_thread::sleep_for(50us);
    // The measured time is rounded up to the next 50 us poll.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // 0: the very next buffer the audio thread asked for.
    buffers.push_back(mixer.LastStartBuffer() - rendered);
    // Clicks must not overlap, or a later one could start while an earlier one still plays.
    std::this_thread::sleep_for(40ms);  // let the click end
  }
  std::sort(buffers.begin(), buffers.end());
  std::sort(ms.begin(), ms.end());
  // ms and buffers each get one entry per click, so one middle index serves both.
  const auto mid = buffers.size() / 2;
  std::printf("backend %s, %u frames per buffer (%.2f ms), %d clicks\n", (*out)->Backend().c_str(), frames, bufferMs,
              clicks);
  std::printf("buffers before the first sample: min %llu  median %llu  max %llu\n",
              static_cast<unsigned long long>(buffers.front()), static_cast<unsigned long long>(buffers[mid]),
              static_cast<unsigned long long>(buffers.back()));
  std::printf("time to the mixer (polled, 50 us steps) ms: min %.2f  median %.2f  max %.2f\n", ms.front(), ms[mid],
              ms.back());
  return 0;
}
