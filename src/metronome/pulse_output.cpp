/*
 * Plays the Mixer's output through a PulseAudio server on a threaded mainloop. Open makes the loop
 * and then, in order, connects a context without starting a server, asks for the server's sample
 * rate and connects an S16LE playback stream. Each wait for the server goes through await, which
 * ends on readiness, on a timeout, or when a state callback clears alive_. Once the stream runs,
 * each write request is filled by a StreamFeeder from the Mixer, given the stream's current
 * latency and the time of the request.
 */
#include "metronome/pulse_output.hpp"

#include <pulse/pulseaudio.h>

namespace veltro::metronome {
namespace {

using Clock = std::chrono::steady_clock;

bool contextFailed(pa_context* c) {
  const pa_context_state_t s = pa_context_get_state(c);
  return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
}

bool streamFailed(pa_stream* s) {
  const pa_stream_state_t st = pa_stream_get_state(s);
  return st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
}

}  // namespace

// Must be called with the mainloop locked, because pa_threaded_mainloop_wait releases and retakes
// that lock. The result is ready() itself, so a readiness reached just as the timer fires still
// counts.
template <typename Ready>
bool PulseOutput::await(Ready ready) {
  // The mainloop's own timer, so the wait ends even when a server accepts the
  // connection and then says nothing.
  bool late = false;
  struct Timeout {
    pa_threaded_mainloop* loop;
    bool* late;
  } timeout{loop_, &late};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval when{};
  pa_gettimeofday(&when);
  // pa_timeval_add takes microseconds.
  pa_timeval_add(&when, std::chrono::duration_cast<std::chrono::microseconds>(kAnswerWait).count());
  pa_time_event* timer = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* t = static_cast<Timeout*>(data);
        *t->late = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timeout);
  while (!ready() && !late && alive_.load(std::memory_order_acquire)) pa_threaded_mainloop_wait(loop_);
  // Freed before timeout leaves scope, so the timer callback cannot write to it afterwards.
  api->time_free(timer);
  return ready();
}

std::unique_ptr<PulseOutput> PulseOutput::Open(Mixer& mixer, int channels, unsigned periodFrames) {
  // On each early nullptr return the destructor tears down whatever was created, and it skips a
  // null stream or context.
  std::unique_ptr<PulseOutput> o(new PulseOutput());
  o->loop_ = pa_threaded_mainloop_new();
  if (o->loop_ == nullptr) return nullptr;
  if (!o->connect()) return nullptr;
  if (!o->openStream(mixer, channels, periodFrames)) return nullptr;
  return o;
}

bool PulseOutput::connect() {
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Veltro");
  if (context_ == nullptr) return false;
  // Set before connecting, so every state change signals the loop and updates alive_.
  pa_context_set_state_callback(context_, &PulseOutput::contextState, this);
  // Never starts a server: where none runs, ALSA plays the click.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  if (pa_threaded_mainloop_start(loop_) < 0) return false;
  // Locked only around await; the loop thread runs the connection meanwhile whenever the wait
  // releases the lock.
  pa_threaded_mainloop_lock(loop_);
  const bool ready = await([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
  pa_threaded_mainloop_unlock(loop_);
  return ready;
}

bool PulseOutput::openStream(Mixer& mixer, int channels, unsigned periodFrames) {
  pa_threaded_mainloop_lock(loop_);
  // The server's own rate, so the clicks are not resampled. Only the sample
  // format of the server's answer is read.
  struct Info {
    pa_threaded_mainloop* loop;
    std::uint32_t rate = 0;
    bool done = false;
  } info{loop_};
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* i, void* data) {
        auto* in = static_cast<Info*>(data);
        if (i != nullptr && pa_sample_spec_valid(&i->sample_spec)) in->rate = i->sample_spec.rate;
        in->done = true;
        pa_threaded_mainloop_signal(in->loop, 0);
      },
      &info);
  if (op != nullptr) {
    (void)await([&info] { return info.done; });
    // Cancelled first: a late answer must not write to info once it is gone.
    pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  channels_ = channels;
  // When the server did not answer in time, or answered with an invalid sample spec, 48000 is used
  // instead.
  rate_ = info.rate != 0 ? static_cast<int>(info.rate) : 48000;
  period_ = periodFrames;
  // Created before the stream connects, so writeRequest always finds a feeder.
  feeder_ = std::make_unique<StreamFeeder>(mixer, channels_, static_cast<double>(rate_));

  const pa_sample_spec format{.format = PA_SAMPLE_S16LE,
                              .rate = static_cast<std::uint32_t>(rate_),
                              .channels = static_cast<std::uint8_t>(channels)};
  bool ready = false;
  // An invalid spec, such as 0 channels, leaves stream_ null and the result false.
  if (pa_sample_spec_valid(&format)) stream_ = pa_stream_new(context_, "Metronome", &format, nullptr);
  if (stream_ != nullptr) {
    const auto frameBytes = static_cast<std::uint32_t>(pa_frame_size(&format));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Four periods of target buffering: with 256 frames of stereo, frameBytes is 4, so tlength is
    // 4096 bytes and minreq is 1024. The -1 fields leave the choice to the server.
    attr.tlength = 4 * periodFrames * frameBytes;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = periodFrames * frameBytes;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    pa_stream_set_state_callback(stream_, &PulseOutput::streamState, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::writeRequest, this);
    // The timing updates keep the latency read in each write request current
    // (interpolated between the server's answers); the server sizes its own
    // buffering to the latency asked for.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) == 0) {
      ready = await([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; });
    }
  }
  pa_threaded_mainloop_unlock(loop_);
  return ready;
}

PulseOutput::~PulseOutput() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  if (stream_ != nullptr) {
    // Callbacks are cleared under the lock first, so none reaches this object while it is torn
    // down.
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_unlock(loop_);
  // Stopped only after unlocking, since stopping joins the loop thread.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseOutput::contextState(pa_context* c, void* self) {
  auto* o = static_cast<PulseOutput*>(self);
  if (contextFailed(c)) o->alive_.store(false, std::memory_order_release);
  // Wakes any await so it rechecks readiness and alive_.
  pa_threaded_mainloop_signal(o->loop_, 0);
}

void PulseOutput::streamState(pa_stream* s, void* self) {
  auto* o = static_cast<PulseOutput*>(self);
  if (streamFailed(s)) o->alive_.store(false, std::memory_order_release);
  pa_threaded_mainloop_signal(o->loop_, 0);
}

void PulseOutput::writeRequest(pa_stream* s, std::size_t bytes, void* self) {
  auto* o = static_cast<PulseOutput*>(self);
  const auto frameBytes = sizeof(std::int16_t) * static_cast<std::size_t>(o->channels_);
  while (bytes >= frameBytes) {
    void* data = nullptr;
    std::size_t len = bytes;
    if (pa_stream_begin_write(s, &data, &len) < 0 || data == nullptr) return;
    // The server may offer a length that is not whole frames: stereo 1026 bytes becomes 1024.
    len -= len % frameBytes;
    if (len == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    // How long a frame handed over now takes to be heard; none until the
    // server's first timing answer.
    std::optional<std::chrono::nanoseconds> delay;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &usec, &negative) == 0) {
      // A negative latency is treated as zero delay.
      delay = negative != 0 ? std::chrono::nanoseconds(0) : std::chrono::microseconds(usec);
    }
    // The length is given in samples, i.e. bytes divided by 2.
    o->feeder_->Render({static_cast<std::int16_t*>(data), len / sizeof(std::int16_t)}, delay, Clock::now());
    if (pa_stream_write(s, data, len, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= len;
  }
}

}  // namespace veltro::metronome
