#include "metronome/audio_output.hpp"

#include <RtAudio.h>

#include "metronome/click.hpp"

namespace veltro::metronome {

namespace {

// Errors RtAudio meets on the audio thread (an xrun, a server gone) have no
// caller to go to; the clicks simply stop or stutter.
void ignoreStreamError(RtAudioError::Type, const std::string&) {}

}  // namespace

ContextOptions DefaultContextOptions() {
  return ContextOptions{.SampleRate = 44100, .ChannelCount = 1, .Format = SampleFormat::kSigned16LE, .BufferFrames = 0};
}

AudioOutput::AudioOutput(const ContextOptions& options) : options_(options) {}

AudioOutput::~AudioOutput() {
  if (opener_.joinable()) opener_.join();
  if (!audio_) return;
  try {
    // Abort rather than stop: nothing needs draining, and RtAudio's JACK
    // stopStream waits on a condition without holding its mutex.
    if (audio_->isStreamRunning()) audio_->abortStream();
    if (audio_->isStreamOpen()) audio_->closeStream();
  } catch (const RtAudioError&) {
  }
}

int AudioOutput::fill(void* out, void*, unsigned frames, double, unsigned, void* self) {
  auto* o = static_cast<AudioOutput*>(self);
  o->mixer_.Render({static_cast<std::int16_t*>(out), static_cast<std::size_t>(frames) * o->options_.ChannelCount});
  return 0;
}

void AudioOutput::openFirstUsable(std::vector<std::unique_ptr<RtAudio>> systems) {
  for (auto& audio : systems) {
    try {
      if (audio->getDeviceCount() == 0) continue;
      RtAudio::StreamParameters params;
      params.deviceId = audio->getDefaultOutputDevice();
      params.nChannels = static_cast<unsigned>(options_.ChannelCount);
      RtAudio::StreamOptions streamOptions;
      streamOptions.streamName = "Veltro";
      unsigned frames = options_.BufferFrames != 0 ? options_.BufferFrames : kDefaultBufferFrames;
      audio->openStream(&params, nullptr, RTAUDIO_SINT16, static_cast<unsigned>(options_.SampleRate), &frames,
                        &AudioOutput::fill, this, &streamOptions, &ignoreStreamError);
      // With an error callback installed RtAudio may report a failure there
      // instead of throwing.
      if (!audio->isStreamOpen()) continue;
      audio->startStream();
      if (!audio->isStreamRunning()) {
        audio->closeStream();
        continue;
      }
      backend_ = RtAudio::getApiName(audio->getCurrentApi());
      bufferFrames_ = frames;
      audio_ = std::move(audio);
      playing_.store(true, std::memory_order_release);
      break;
    } catch (const RtAudioError&) {
      try {
        if (audio->isStreamOpen()) audio->closeStream();
      } catch (const RtAudioError&) {
      }
    }
  }
  // The systems that were not chosen close here, before readiness.
  systems.clear();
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

bool AudioOutput::Play(std::span<const std::uint8_t> bytes) {
  if (!playing_.load(std::memory_order_acquire)) return false;
  return mixer_.Play(bytes);
}

std::string AudioOutput::Backend() const {
  WaitReady();
  return backend_;
}

unsigned AudioOutput::BufferFrames() const {
  WaitReady();
  return bufferFrames_;
}

Result<std::shared_ptr<AudioOutput>> NewAudioOutput(const ContextOptions& options) {
  if (options.SampleRate <= 0 || options.ChannelCount <= 0) {
    return Fail("invalid audio output options: " + std::to_string(options.SampleRate) + " Hz, " +
                std::to_string(options.ChannelCount) + " channels");
  }
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  if (apis.empty()) return Fail("no audio system compiled into rtaudio");

  std::vector<std::unique_ptr<RtAudio>> systems;
  std::string lastError;
  for (const RtAudio::Api api : apis) {
    try {
      systems.push_back(std::make_unique<RtAudio>(api));
    } catch (const RtAudioError& e) {
      lastError = e.getMessage();
    }
  }
  if (systems.empty()) return Fail("create audio system: " + lastError);

  std::shared_ptr<AudioOutput> out(new AudioOutput(options));
  try {
    out->opener_ = std::thread(&AudioOutput::openFirstUsable, out.get(), std::move(systems));
  } catch (const std::system_error& e) {
    return Fail(std::string("start audio output thread: ") + e.what());
  }
  return out;
}

AudioOutputSink::AudioOutputSink(std::shared_ptr<AudioOutput> ctx) : ctx_(std::move(ctx)) {
  // Made now, before any beat thread reads them.
  ClickBytes(true);
  ClickBytes(false);
}

void AudioOutputSink::PlayClick(bool accent) {
  if (ctx_) ctx_->Play(ClickBytes(accent));
}

}  // namespace veltro::metronome
