#include "metronome/audio_output.hpp"

#include <gtest/gtest.h>

#include "metronome/click.hpp"

namespace veltro::metronome {
namespace {

TEST(AudioOutput, DefaultOptionsAreCdRateMonoSixteenBitWithTheLayersBufferSize) {
  const ContextOptions o = DefaultContextOptions();
  EXPECT_EQ(o.SampleRate, 44100);
  EXPECT_EQ(o.ChannelCount, 1);
  EXPECT_EQ(o.Format, SampleFormat::kSigned16LE);
  EXPECT_EQ(o.BufferFrames, 0u);
}

TEST(AudioOutputSink, WithoutAnOutputClicksAreSilent) {
  AudioOutputSink sink(nullptr);
  for (int i = 0; i < 1000; ++i) sink.PlayClick(i % 4 == 0, std::chrono::steady_clock::now());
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

TEST(AudioOutput, OptionsItCannotPlayAreAnError) {
  ContextOptions o = DefaultContextOptions();
  o.ChannelCount = 0;
  auto out = NewAudioOutput(o);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "invalid audio output options: 44100 Hz, 0 channels");
}

}  // namespace
}  // namespace veltro::metronome
