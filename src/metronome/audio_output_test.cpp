#include "metronome/audio_output.hpp"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include "metronome/click.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

namespace veltro::metronome {
namespace {

TEST(AudioOutput, DefaultOptionsAreCdRateMonoSixteenBitWithTheLayersBufferSize) {
  const ContextOptions o = DefaultContextOptions();
  EXPECT_EQ(o.SampleRate, 44100);
  EXPECT_EQ(o.ChannelCount, 1);
  EXPECT_EQ(o.BufferFrames, 0u);
}

TEST(AudioOutputSink, WithoutAnOutputClicksAreSilentAndNoFrameIsKnown) {
  AudioOutputSink sink(nullptr);
  sink.Prepare();
  for (int i = 0; i < 1000; ++i) sink.PlayClick(i % 4 == 0, std::chrono::steady_clock::now());
  sink.PlayClickOnFrame(true, std::chrono::steady_clock::now(), 48000);
  sink.CancelClick(std::chrono::steady_clock::now());
  EXPECT_FALSE(sink.FrameNow().has_value());
  EXPECT_FALSE(sink.WhenFrame(48000).has_value());
  EXPECT_EQ(sink.OutputLatency(), std::chrono::nanoseconds(0));
}

// Whatever this machine has (no sound card and no server on a build box), the
// output comes up, reports readiness and takes clicks.
TEST(AudioOutput, BecomesReadyAndTakesClicksWithOrWithoutADevice) {
  auto out = NewAudioOutput(DefaultContextOptions());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  (*out)->WaitReady();
  const std::string backend = (*out)->Backend();
  AudioOutputSink sink(*out);
  for (int i = 0; i < 200; ++i) sink.PlayClick(i % 4 == 0, std::chrono::steady_clock::now());
  if (backend.empty()) {
    EXPECT_EQ((*out)->BufferFrames(), 0u);
    EXPECT_FALSE((*out)->Play(ClickBytes(true)));
  }
}

// Where no Pulse server answers and ALSA has no card to open, the output is
// silent without a word from the sound libraries: Veltro says itself that the
// metronome is silent.
TEST(AudioOutput, PrintsNothingWhereNoSoundSystemAnswers) {
  ASSERT_EQ(setenv("PULSE_SERVER", "unix:/nonexistent/veltro-test/native", 1), 0);
  ASSERT_EQ(setenv("JACK_DEFAULT_SERVER", "veltro-test-no-such-server", 1), 0);
  // libjack's own words are silenced by the MIDI driver, opened first.
  jack_set_error_function([](const char*) {});
  jack_set_info_function([](const char*) {});
  std::string backend;
  ::testing::internal::CaptureStderr();
  if (auto out = NewAudioOutput(DefaultContextOptions())) backend = (*out)->Backend();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  if (backend == "alsa") GTEST_SKIP() << "this machine has a sound card";
  EXPECT_EQ(backend, "");
  EXPECT_EQ(printed, "");
}

TEST(AudioOutput, OptionsItCannotPlayAreAnError) {
  ContextOptions o = DefaultContextOptions();
  o.ChannelCount = 0;
  auto out = NewAudioOutput(o);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "invalid audio output options: 44100 Hz, 0 channels");
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Callbacks of a 10 ms-buffer stream whose buffer k is due at 5 s + k * 10 ms,
// each woken the given lateness after its buffer was due.
struct Wake {
  int buffer;
  std::chrono::microseconds late;
  bool underrun = false;
};

std::vector<Clock::duration> bufferStarts(StreamClock& clock, const std::vector<Wake>& wakes,
                                          std::chrono::milliseconds lostToUnderruns = 0ms) {
  std::vector<Clock::duration> out;
  const Clock::time_point zero(5s);
  for (const Wake& w : wakes) {
    const auto due = zero + lostToUnderruns * (w.buffer >= 3 && lostToUnderruns > 0ms) + w.buffer * 10ms;
    const double streamTime = w.buffer * 0.010;
    out.push_back(clock.BufferStart(due + w.late, streamTime, w.underrun) - zero);
  }
  return out;
}

TEST(StreamClock, TakesTheLeastLateCallbackAsTheTruth) {
  StreamClock clock;
  const auto got = bufferStarts(clock, {{0, 900us}, {1, 200us}, {2, 3000us}, {3, 200us}});
  // The late one moves the guess by 1/1024 of its lateness only, the next
  // punctual one puts it back.
  const Clock::duration creep = std::chrono::nanoseconds((3000 - 200) * 1000 / 1024);
  EXPECT_EQ(got, (std::vector<Clock::duration>{900us, 10200us, 20200us + creep, 30200us}));
}

TEST(StreamClock, StartsAfreshAfterAnUnderrunThatLostTime) {
  // 50 ms lost before buffer 3: the stream time stood still meanwhile.
  StreamClock clock;
  const auto got = bufferStarts(clock, {{0, 100us}, {1, 100us}, {2, 100us}, {3, 400us, true}, {4, 100us}}, 50ms);
  EXPECT_EQ(got, (std::vector<Clock::duration>{100us, 10100us, 20100us, 80400us, 90100us}));
}

TEST(StreamClock, FollowsLaterReadingsOnlySlowly) {
  StreamClock clock;
  std::vector<Wake> wakes{{0, 0us}};
  for (int k = 1; k <= 1024; ++k) wakes.push_back({k, 1024us});
  const auto got = bufferStarts(clock, wakes);
  EXPECT_EQ(got[1] - 10ms, 1us);  // 1/1024 of the distance per callback
  EXPECT_LT(got.back() - 10240ms, 1024us * 7 / 10);
}

}  // namespace
}  // namespace veltro::metronome
