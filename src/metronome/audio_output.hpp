#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "metronome/metronome.hpp"
#include "metronome/mixer.hpp"

class RtAudio;

namespace veltro::metronome {

class JackOutput;
class StreamOutput;

// Where Veltro plays the desktop's sound systems itself (ALSA, and the Pulse
// servers of PulseAudio and PipeWire), reading the latency of the running
// stream; RtAudio reports none of it when the stream opens.
#ifdef __linux__
inline constexpr bool kNativeDesktopOutputs = true;
#else
inline constexpr bool kNativeDesktopOutputs = false;
#endif

struct ContextOptions {
  // The rate asked for when the device has no preferred rate of its own; JACK
  // always plays at its server's rate.
  int SampleRate = 0;
  int ChannelCount = 0;
  // Frames per buffer; 0 leaves it to the audio output, which asks for
  // AudioOutput::kDefaultBufferFrames (JACK always uses its server's period).
  unsigned BufferFrames = 0;
};

// 44,100 Hz unless the device prefers another rate, one channel, signed
// 16-bit little-endian, the audio layer's own buffer size.
ContextOptions DefaultContextOptions();

// Where the buffers of a stream that counts its own time (RtAudio's stream
// time: frames played so far over the rate) lie on the steady clock. A
// callback runs some time after its buffer is due, never before, so the
// smallest distance seen between the steady clock and the stream time is the
// best guess at where stream time 0 lies. The guess creeps slowly towards
// later readings so a drift between the two clocks is followed, and starts
// afresh after an underrun, which stops the stream time while the steady
// clock runs on. One thread (the audio callback) only.
class StreamClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // now is the steady clock read in the callback; returns the steady instant
  // of the buffer's first frame.
  TimePoint BufferStart(TimePoint now, double streamTime, bool underrun);

 private:
  bool have_ = false;
  std::int64_t zeroNs_ = 0;
};

// The audio output, fed by a Mixer: a JACK client of its own when a JACK
// server is running; else, on Linux, a stream of its own on a Pulse server
// (PulseAudio or PipeWire's) when one answers, or on ALSA's default PCM;
// elsewhere a stream on the default output device of the first audio system
// RtAudio has that lets it be opened. Always at the device's own rate. Without
// any such device it stays silent and everything else still works.
//
// A player given a due instant starts on the frame of that instant: on JACK
// through JACK's frame clock; on Pulse and ALSA on the frame heard the
// stream's held latency after it, from the stream's own position read before
// each write; elsewhere from the stream's frame count and the steady clock
// read in the callback (as exact as the callback's wake-ups).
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

  // Starts a player over bytes (samples in the stream's format and rate) at
  // once, or at the frame of due, and returns at once; the buffer must stay
  // unchanged until it has played. False when nothing will sound: no stream,
  // a server gone, or too many players waiting.
  bool Play(std::span<const std::uint8_t> bytes);
  bool Play(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point due);
  // The click made for the stream's rate, played at the frame of due.
  bool PlayClick(bool accent, std::chrono::steady_clock::time_point due);
  // On JACK, the click on exactly that frame of the server's counter, or not
  // at all once the frame has passed; elsewhere as PlayClick with due.
  bool PlayClickOnFrame(bool accent, std::chrono::steady_clock::time_point due, std::uint64_t frame);
  // On JACK: the frame the server has reached, and when a frame is expected
  // (JackOutput); nullopt elsewhere.
  std::optional<FrameStamp> FrameNow() const;
  std::optional<std::chrono::steady_clock::time_point> WhenFrame(std::uint64_t frame) const;
  // A player given exactly this due instant that has not begun never will.
  void Cancel(std::chrono::steady_clock::time_point due);
  // An output that rests while nothing plays (JACK's client) gets ready to
  // play and waits until it is, at most kPrepareWait; returns at once
  // elsewhere.
  void Prepare();
  static constexpr std::chrono::milliseconds kPrepareWait{500};
  // After WaitReady: JACK's client, or null on another audio system or when
  // silent (tests).
  JackOutput* Jack() const { return jack_.get(); }

  // After WaitReady: the audio system playing ("jack", "pulse", "alsa"), or
  // empty when silent; the stream's frames per buffer and sample rate (0 when
  // silent); the click buffers made for that rate (44,100 Hz when silent),
  // unchanged for the output's life.
  std::string Backend() const;
  unsigned BufferFrames() const;
  int SampleRate() const;
  const std::vector<std::uint8_t>& Click(bool accent) const;
  // How long after its due instant a click is heard, as the audio system
  // reports it while it plays (JACK's playback latency of the port, the
  // Pulse or ALSA stream's held latency, RtAudio's stream latency); 0 when
  // silent or unreported. Any thread.
  std::chrono::nanoseconds OutputLatency() const;

  const Mixer& GetMixer() const { return mixer_; }

 private:
  friend Result<std::shared_ptr<AudioOutput>> NewAudioOutput(const ContextOptions& options);

  explicit AudioOutput(const ContextOptions& options);
  void openFirstUsable(std::vector<std::unique_ptr<RtAudio>> systems);
  bool openRtAudio(RtAudio& audio);
  bool live() const;
  // RtAudio's audio thread; takes no lock (the mixer is lock-free there).
  static int fill(void* out, void* in, unsigned frames, double streamTime, unsigned status, void* self);

  const ContextOptions options_;
  Mixer mixer_;

  // Written by the opening thread before ready_ is set, read-only afterwards.
  std::unique_ptr<JackOutput> jack_;
  std::unique_ptr<StreamOutput> stream_;
  std::unique_ptr<RtAudio> audio_;
  std::string backend_;
  unsigned bufferFrames_ = 0;
  int rate_ = 0;
  std::array<std::vector<std::uint8_t>, 2> clicks_;
  std::atomic<bool> playing_{false};
  std::atomic<std::int64_t> rtLatencyNs_{0};

  // RtAudio's audio thread only.
  StreamClock streamClock_;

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

  // Hands the click to the output's mixer, due on its frame, and returns at
  // once.
  void PlayClick(bool accent, TimePoint due) override;
  void PlayClickOnFrame(bool accent, TimePoint due, std::uint64_t frame) override;
  std::optional<FrameStamp> FrameNow() const override;
  std::optional<TimePoint> WhenFrame(std::uint64_t frame) const override;
  void CancelClick(TimePoint due) override;
  std::chrono::nanoseconds OutputLatency() const override;
  void Prepare() override;

 private:
  const std::shared_ptr<AudioOutput> ctx_;
};

}  // namespace veltro::metronome
