#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "metronome/metronome.hpp"
#include "metronome/mixer.hpp"

class RtAudio;

namespace veltro::metronome {

enum class SampleFormat { kSigned16LE };

struct ContextOptions {
  int SampleRate = 0;
  int ChannelCount = 0;
  SampleFormat Format = SampleFormat::kSigned16LE;
  // Frames per buffer; 0 leaves it to the audio output, which asks for
  // AudioOutput::kDefaultBufferFrames (JACK always uses its server's period).
  unsigned BufferFrames = 0;
};

// 44,100 Hz, one channel, signed 16-bit little-endian, the audio layer's own
// buffer size.
ContextOptions DefaultContextOptions();

// The audio output: a stream on the default output device of the first audio
// system (in RtAudio's order: JACK, PulseAudio, ALSA) that has one and lets it
// be opened, fed by a Mixer. Without any such device it stays silent and
// everything else still works.
class AudioOutput {
 public:
  // About 12 ms at 44,100 Hz. RtAudio reads 0 as the smallest size the
  // device allows, which can be a handful of frames; clicks need no such
  // latency and should not cost that many wake-ups.
  static constexpr unsigned kDefaultBufferFrames = 512;

  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Blocks until the device opening has finished, whether a stream opened or
  // not.
  void WaitReady() const;

  // Starts a player over bytes (samples in the stream's format) and returns
  // at once; the buffer must stay unchanged until it has played. False when
  // nothing will sound: no stream, or too many players waiting.
  bool Play(std::span<const std::uint8_t> bytes);

  // After WaitReady: the audio system playing ("jack", "pulse", "alsa"), or
  // empty when silent; and the stream's frames per buffer (0 when silent).
  std::string Backend() const;
  unsigned BufferFrames() const;

  const Mixer& GetMixer() const { return mixer_; }

 private:
  friend Result<std::shared_ptr<AudioOutput>> NewAudioOutput(const ContextOptions& options);

  explicit AudioOutput(const ContextOptions& options);
  void openFirstUsable(std::vector<std::unique_ptr<RtAudio>> systems);
  // RtAudio's audio thread; takes no lock (the mixer is lock-free there).
  static int fill(void* out, void* in, unsigned frames, double streamTime, unsigned status, void* self);

  const ContextOptions options_;
  Mixer mixer_;

  // Written by the opening thread before ready_ is set, read-only afterwards.
  std::unique_ptr<RtAudio> audio_;
  std::string backend_;
  unsigned bufferFrames_ = 0;
  std::atomic<bool> playing_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable readyCv_;
  bool ready_ = false;

  std::thread opener_;
};

// Creates the audio output and returns at once; the device opens on a thread
// of its own (see WaitReady). An error means the audio system itself could not
// be created, or the options are not ones it can play.
Result<std::shared_ptr<AudioOutput>> NewAudioOutput(const ContextOptions& options);

// Plays the metronome's clicks through an audio output.
class AudioOutputSink : public AudioSink {
 public:
  // ctx may be null: every click is then silent.
  explicit AudioOutputSink(std::shared_ptr<AudioOutput> ctx);

  // Hands the click buffer to the output's mixer and returns at once.
  void PlayClick(bool accent) override;

 private:
  const std::shared_ptr<AudioOutput> ctx_;
};

}  // namespace veltro::metronome
