/*
 * Opens one audio output on a thread of its own and feeds it from a Mixer. NewAudioOutput checks
 * the options, builds an RtAudio object for each compiled system except JACK (and, on Linux, Pulse
 * and ALSA), then hands them to openFirstUsable. That tries JACK, then on Linux Pulse and then
 * ALSA, then each RtAudio system in turn; it records backend, rate and buffer size, makes the
 * clicks for that rate and finally sets ready_. Accessors block in WaitReady until then, and every
 * Play checks live() first. fill is RtAudio's callback, placing each buffer on the steady clock
 * through StreamClock before the mixer renders it.
 */
#include "metronome/audio_output.hpp"

#include <RtAudio.h>

#include <algorithm>
#include <cmath>

#include "metronome/alsa_output.hpp"
#include "metronome/click.hpp"
#include "metronome/jack_output.hpp"
#include "metronome/pulse_output.hpp"

namespace veltro::metronome {

namespace {

using Clock = std::chrono::steady_clock;

// Errors RtAudio meets on the audio thread (an xrun, a server gone) have no
// caller to go to; the clicks simply stop or stutter.
void ignoreStreamError(RtAudioError::Type, const std::string&) {}

// Steady-clock instants as plain nanosecond counts, so StreamClock can do its arithmetic on
// integers.
std::int64_t nanosOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ContextOptions DefaultContextOptions() {
  return ContextOptions{.SampleRate = 44100, .ChannelCount = 1, .BufferFrames = 0};
}

AudioOutput::AudioOutput(const ContextOptions& options) : options_(options), mixer_(options.ChannelCount) {}

// The opening thread is joined first, so nothing is still writing members while they are torn
// down; RtAudio errors are swallowed because a destructor must not throw.
AudioOutput::~AudioOutput() {
  if (opener_.joinable()) opener_.join();
  jack_.reset();
  stream_.reset();
  if (!audio_) return;
  try {
    // Abort rather than stop: nothing needs draining.
    if (audio_->isStreamRunning()) audio_->abortStream();
    if (audio_->isStreamOpen()) audio_->closeStream();
  } catch (const RtAudioError&) {
  }
}

StreamClock::TimePoint StreamClock::BufferStart(TimePoint now, double streamTime, bool underrun) {
  // Rounded, not truncated, so a stream time such as 0.01 s does not lose a nanosecond to its
  // binary form.
  const auto streamNs = static_cast<std::int64_t>(std::llround(streamTime * 1e9));
  const std::int64_t zero = nanosOf(now) - streamNs;
  if (!have_ || zero < zeroNs_ || underrun) {
    zeroNs_ = zero;
    have_ = true;
  } else {
    // Integer division here floors the positive distance, so readings less than 1,024 ns later
    // leave the guess unchanged.
    zeroNs_ += (zero - zeroNs_) / 1024;
  }
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(zeroNs_ + streamNs)));
}

// Returning 0 tells RtAudio to keep the stream running.
int AudioOutput::fill(void* out, void*, unsigned frames, double streamTime, unsigned status, void* self) {
  auto* o = static_cast<AudioOutput*>(self);
  const LinearBufferTime time(
      o->streamClock_.BufferStart(Clock::now(), streamTime, (status & RTAUDIO_OUTPUT_UNDERFLOW) != 0),
      static_cast<double>(o->rate_));
  // The span counts samples over all channels, interleaved: 512 frames of 2 channels is 1,024
  // int16 values.
  o->mixer_.Render({static_cast<std::int16_t*>(out), static_cast<std::size_t>(frames) * o->options_.ChannelCount},
                   &time);
  return 0;
}

// Returns false when no device exists or no rate both opens and starts; on success rate_,
// bufferFrames_ and the latency are set for the stream that is running.
bool AudioOutput::openRtAudio(RtAudio& audio) {
  if (audio.getDeviceCount() == 0) return false;
  RtAudio::StreamParameters params;
  params.deviceId = audio.getDefaultOutputDevice();
  params.nChannels = static_cast<unsigned>(options_.ChannelCount);
  RtAudio::StreamOptions streamOptions;
  streamOptions.streamName = "Veltro";
  std::vector<unsigned> rates;
  // Example: preferred 48,000 and asked 44,100 gives the list {48000, 44100}; preferred 0 or
  // 44,100 gives {44100} alone.
  const unsigned preferred = audio.getDeviceInfo(params.deviceId).preferredSampleRate;
  if (preferred != 0) rates.push_back(preferred);
  if (preferred != static_cast<unsigned>(options_.SampleRate))
    rates.push_back(static_cast<unsigned>(options_.SampleRate));
  for (const unsigned rate : rates) {
    try {
      // Set afresh on each attempt because openStream writes back the size it actually chose.
      unsigned frames = options_.BufferFrames != 0 ? options_.BufferFrames : kDefaultBufferFrames;
      // rate_ is read by the callback, which may run as soon as the stream
      // starts.
      rate_ = static_cast<int>(rate);
      audio.openStream(&params, nullptr, RTAUDIO_SINT16, rate, &frames, &AudioOutput::fill, this, &streamOptions,
                       &ignoreStreamError);
      // With an error callback installed RtAudio may report a failure there
      // instead of throwing.
      if (!audio.isStreamOpen()) continue;
      // The stream's own rate replaces the one asked for, should they differ.
      rate_ = static_cast<int>(audio.getStreamSampleRate());
      audio.startStream();
      if (!audio.isStreamRunning()) {
        audio.closeStream();
        continue;
      }
      bufferFrames_ = frames;
      const long latency = audio.getStreamLatency();
      // Frames to nanoseconds: 1,024 frames at 48,000 Hz are 21,333,333 ns. The release pairs with
      // the acquire in OutputLatency on another thread.
      if (latency > 0 && rate_ > 0) rtLatencyNs_.store(latency * 1'000'000'000LL / rate_, std::memory_order_release);
      return true;
    } catch (const RtAudioError&) {
      // Closed after a throw so the next rate starts from a closed stream.
      try {
        if (audio.isStreamOpen()) audio.closeStream();
      } catch (const RtAudioError&) {
      }
    }
  }
  return false;
}

void AudioOutput::openFirstUsable(std::vector<std::unique_ptr<RtAudio>> systems) {
  jack_ = JackOutput::Open(mixer_, options_.ChannelCount);
  if (jack_) {
    backend_ = "jack";
    rate_ = jack_->SampleRate();
  } else if (kNativeDesktopOutputs) {
    const unsigned period = options_.BufferFrames != 0 ? options_.BufferFrames : kDefaultBufferFrames;
    if ((stream_ = PulseOutput::Open(mixer_, options_.ChannelCount, period))) {
      backend_ = "pulse";
    } else if ((stream_ = AlsaOutput::Open(mixer_, options_.ChannelCount, options_.SampleRate, period))) {
      backend_ = "alsa";
    }
    if (stream_) {
      rate_ = stream_->SampleRate();
      bufferFrames_ = stream_->BufferFrames();
    }
  }
  if (backend_.empty()) {
    for (auto& audio : systems) {
      try {
        // A throw from any RtAudio call moves on to the next system, just as a false return does.
        if (!openRtAudio(*audio)) continue;
      } catch (const RtAudioError&) {
        continue;
      }
      backend_ = RtAudio::getApiName(audio->getCurrentApi());
      // The moved-from slot is left null; systems.clear() then destroys only the systems not
      // chosen.
      audio_ = std::move(audio);
      break;
    }
  }
  // The systems that were not chosen close here, before readiness.
  systems.clear();
  // Failed RtAudio attempts may have left rate_ set, so a silent output resets it to 0 while its
  // clicks are still made at 44,100 Hz.
  const int clickRate = backend_.empty() ? kClickSampleRate : rate_;
  if (backend_.empty()) rate_ = 0;
  clicks_[0] = MakeClick(false, clickRate);
  clicks_[1] = MakeClick(true, clickRate);
  // Stored before ready_, so any thread past WaitReady, or reading playing_ with acquire, also
  // sees jack_, stream_ and rate_ settled.
  if (!backend_.empty()) playing_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  readyCv_.notify_all();
}

void AudioOutput::WaitReady() const {
  std::unique_lock lock(mu_);
  readyCv_.wait(lock, [this] { return ready_; });
}

// False before opening finishes and when silent. A Pulse or ALSA stream, or the JACK client,
// answers for itself; an RtAudio stream counts as live once playing.
bool AudioOutput::live() const {
  if (!playing_.load(std::memory_order_acquire)) return false;
  if (stream_) return stream_->Alive();
  return !jack_ || jack_->Alive();
}

bool AudioOutput::Play(std::span<const std::uint8_t> bytes) {
  if (!live()) return false;
  // Keeps a resting JACK client awake, or wakes it, before the player is queued.
  if (jack_) jack_->Use();
  return mixer_.Play(bytes);
}

bool AudioOutput::Play(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point due) {
  if (!live()) return false;
  if (jack_) jack_->Use();
  return mixer_.Play(bytes, due);
}

bool AudioOutput::PlayClick(bool accent, std::chrono::steady_clock::time_point due) {
  if (!live()) return false;
  if (jack_) jack_->Use();
  return mixer_.Play(clicks_[accent ? 1 : 0], due);
}

bool AudioOutput::PlayClickOnFrame(bool accent, std::chrono::steady_clock::time_point due, std::uint64_t frame) {
  if (!live()) return false;
  // The frame is used only on JACK; elsewhere only due places the click.
  if (!jack_) return mixer_.Play(clicks_[accent ? 1 : 0], due);
  jack_->Use();
  return mixer_.PlayOnFrame(clicks_[accent ? 1 : 0], due, frame);
}

std::optional<FrameStamp> AudioOutput::FrameNow() const {
  if (!live() || !jack_) return std::nullopt;
  return jack_->FrameNow();
}

std::optional<std::chrono::steady_clock::time_point> AudioOutput::WhenFrame(std::uint64_t frame) const {
  if (!live() || !jack_) return std::nullopt;
  return jack_->WhenFrame(frame);
}

// Waits for readiness so jack_ is settled; whether the client woke in time is not reported.
void AudioOutput::Prepare() {
  WaitReady();
  if (live() && jack_) (void)jack_->Wake(kPrepareWait);
}

// Goes straight to the mixer, even before readiness or when silent.
void AudioOutput::Cancel(std::chrono::steady_clock::time_point due) { mixer_.Cancel(due); }

std::string AudioOutput::Backend() const {
  WaitReady();
  return backend_;
}

unsigned AudioOutput::BufferFrames() const {
  WaitReady();
  // Read from the client each time, since the JACK server may change its period.
  if (jack_) return jack_->BufferFrames();
  return bufferFrames_;
}

int AudioOutput::SampleRate() const {
  WaitReady();
  return rate_;
}

const std::vector<std::uint8_t>& AudioOutput::Click(bool accent) const {
  WaitReady();
  return clicks_[accent ? 1 : 0];
}

// Does not wait for readiness: while playing_ is false nothing is read, and once it is true the
// backend pointers are fixed.
std::chrono::nanoseconds AudioOutput::OutputLatency() const {
  if (!playing_.load(std::memory_order_acquire)) return std::chrono::nanoseconds(0);
  if (jack_) return jack_->Latency();
  if (stream_) return stream_->Latency();
  return std::chrono::nanoseconds(rtLatencyNs_.load(std::memory_order_acquire));
}

Result<std::shared_ptr<AudioOutput>> NewAudioOutput(const ContextOptions& options) {
  // Rejected before any thread starts; the test expects the text "invalid audio output options:
  // 44100 Hz, 0 channels" for 0 channels.
  if (options.SampleRate <= 0 || options.ChannelCount <= 0) {
    return Fail("invalid audio output options: " + std::to_string(options.SampleRate) + " Hz, " +
                std::to_string(options.ChannelCount) + " channels");
  }
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  // JACK, and on Linux ALSA and the Pulse servers, are played natively;
  // RtAudio covers the rest. Its Pulse backend would also print to stderr
  // when no server runs, and crash on a sink without a description.
  std::erase(apis, RtAudio::UNIX_JACK);
  if (kNativeDesktopOutputs) {
    std::erase(apis, RtAudio::LINUX_PULSE);
    std::erase(apis, RtAudio::LINUX_ALSA);
  }

  std::vector<std::unique_ptr<RtAudio>> systems;
  // A system whose construction throws is left out, and the others are still tried.
  for (const RtAudio::Api api : apis) {
    try {
      systems.push_back(std::make_unique<RtAudio>(api));
    } catch (const RtAudioError&) {
    }
  }

  // Plain new because the constructor is private to make_shared.
  std::shared_ptr<AudioOutput> out(new AudioOutput(options));
  try {
    // The thread gets a raw pointer; it stays valid because the destructor joins opener_ before
    // any member goes.
    out->opener_ = std::thread(&AudioOutput::openFirstUsable, out.get(), std::move(systems));
  } catch (const std::system_error& e) {
    return Fail(std::string("start audio output thread: ") + e.what());
  }
  return out;
}

// A null ctx turns every call below into a no-op, with nullopt or 0 for the queries.
AudioOutputSink::AudioOutputSink(std::shared_ptr<AudioOutput> ctx) : ctx_(std::move(ctx)) {}

void AudioOutputSink::PlayClick(bool accent, TimePoint due) {
  if (ctx_) ctx_->PlayClick(accent, due);
}

void AudioOutputSink::PlayClickOnFrame(bool accent, TimePoint due, std::uint64_t frame) {
  if (ctx_) ctx_->PlayClickOnFrame(accent, due, frame);
}

std::optional<FrameStamp> AudioOutputSink::FrameNow() const { return ctx_ ? ctx_->FrameNow() : std::nullopt; }

std::optional<AudioSink::TimePoint> AudioOutputSink::WhenFrame(std::uint64_t frame) const {
  return ctx_ ? ctx_->WhenFrame(frame) : std::nullopt;
}

void AudioOutputSink::CancelClick(TimePoint due) {
  if (ctx_) ctx_->Cancel(due);
}

void AudioOutputSink::Prepare() {
  if (ctx_) ctx_->Prepare();
}

// Zero when there is no output, matching a silent one.
std::chrono::nanoseconds AudioOutputSink::OutputLatency() const {
  return ctx_ ? ctx_->OutputLatency() : std::chrono::nanoseconds(0);
}

}  // namespace veltro::metronome
