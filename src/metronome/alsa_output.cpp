#include "metronome/alsa_output.hpp"

#include <alsa/asoundlib.h>

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <system_error>

namespace veltro::metronome {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void quiet(const char*, int, const char*, int, const char*, ...) {}

std::chrono::nanoseconds framesToNs(std::int64_t frames, int rate) {
  return std::chrono::nanoseconds(frames * 1'000'000'000 / rate);
}

}  // namespace

void SilenceAlsaErrors() { snd_lib_error_set_handler(&quiet); }

std::unique_ptr<AlsaOutput> AlsaOutput::Open(Mixer& mixer, int channels, int rate, unsigned periodFrames) {
  SilenceAlsaErrors();
  std::unique_ptr<AlsaOutput> o(new AlsaOutput());
  // Non-blocking open: a device held by another program fails at once
  // instead of waiting for it to be let go.
  if (snd_pcm_open(&o->pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
    o->pcm_ = nullptr;
    return nullptr;
  }
  if (snd_pcm_nonblock(o->pcm_, 0) < 0 || !o->setUp(channels, rate, periodFrames)) return nullptr;
  o->feeder_ = std::make_unique<StreamFeeder>(mixer, o->channels_, static_cast<double>(o->rate_));
  try {
    o->writer_ = std::thread(&AlsaOutput::run, o.get());
  } catch (const std::system_error&) {
    return nullptr;
  }
  return o;
}

bool AlsaOutput::setUp(int channels, int rate, unsigned periodFrames) {
  channels_ = channels;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned r = static_cast<unsigned>(rate);
  snd_pcm_uframes_t period = periodFrames;
  snd_pcm_uframes_t buffer = 4 * static_cast<snd_pcm_uframes_t>(periodFrames);
  if (snd_pcm_hw_params_any(pcm_, hw) < 0 ||
      snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
      snd_pcm_hw_params_set_channels(pcm_, hw, static_cast<unsigned>(channels)) < 0) {
    return false;
  }
  // The device's own rate: the clicks are made for it, so no converter
  // stands between them and the device's clock.
  (void)snd_pcm_hw_params_set_rate_resample(pcm_, hw, 0);
  if (snd_pcm_hw_params_set_rate_near(pcm_, hw, &r, nullptr) < 0) return false;
  (void)snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr);
  (void)snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
  if (snd_pcm_hw_params(pcm_, hw) < 0) return false;
  (void)snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  (void)snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  rate_ = static_cast<int>(r);
  period_ = static_cast<unsigned>(period);

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(pcm_, sw) < 0) return false;
  // Status stamps on the steady clock's own clock.
  (void)snd_pcm_sw_params_set_tstamp_mode(pcm_, sw, SND_PCM_TSTAMP_ENABLE);
  (void)snd_pcm_sw_params_set_tstamp_type(pcm_, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
  (void)snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
  // Starts once the buffer is full, so it starts with a whole buffer ahead.
  (void)snd_pcm_sw_params_set_start_threshold(pcm_, sw, buffer);
  if (snd_pcm_sw_params(pcm_, sw) < 0) return false;
  scratch_.assign(static_cast<std::size_t>(buffer) * static_cast<std::size_t>(channels), 0);
  return true;
}

AlsaOutput::~AlsaOutput() {
  stopping_.store(true, std::memory_order_release);
  if (writer_.joinable()) writer_.join();
  if (pcm_ != nullptr) {
    // Nothing needs draining.
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }
}

void AlsaOutput::run() {
  // Ahead of ordinary threads where the system allows it (it need not): a
  // writer held back longer than the buffer lets the device run dry, and the
  // clicks of that moment are lost.
  sched_param priority{};
  priority.sched_priority = 10;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
  snd_pcm_status_t* status = nullptr;
  if (snd_pcm_status_malloc(&status) < 0) {
    alive_.store(false, std::memory_order_release);
    return;
  }
  const auto frameSamples = static_cast<std::size_t>(channels_);
  bool failed = false;
  while (!stopping_.load(std::memory_order_acquire)) {
    // A bounded wait, so a stop is seen even when the device stalls.
    const int waited = snd_pcm_wait(pcm_, 100);
    if (stopping_.load(std::memory_order_acquire)) break;
    if (waited < 0 && snd_pcm_recover(pcm_, waited, 1) < 0) break;
    if (waited <= 0) continue;
    if (snd_pcm_status(pcm_, status) < 0) break;
    const snd_pcm_state_t state = snd_pcm_status_get_state(status);
    if (state == SND_PCM_STATE_DISCONNECTED) break;
    if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED) {
      if (snd_pcm_recover(pcm_, state == SND_PCM_STATE_XRUN ? -EPIPE : -ESTRPIPE, 1) < 0) break;
      continue;
    }
    snd_htimestamp_t stamp{};
    snd_pcm_status_get_htstamp(status, &stamp);
    const Clock::time_point at =
        stamp.tv_sec == 0 && stamp.tv_nsec == 0
            ? Clock::now()
            : Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                            std::chrono::nanoseconds(stamp.tv_nsec)));
    const std::int64_t delay = snd_pcm_status_get_delay(status);
    const auto avail = static_cast<std::size_t>(snd_pcm_status_get_avail(status));
    const std::size_t frames = std::min(avail, scratch_.size() / frameSamples);
    if (frames == 0) continue;
    feeder_->Render({scratch_.data(), frames * frameSamples}, framesToNs(delay, rate_), at);
    for (std::size_t done = 0; done < frames;) {
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, scratch_.data() + done * frameSamples, frames - done);
      if (n < 0) {
        // An underrun while writing: the rest of this buffer is dropped, and
        // the next status places what follows afresh.
        if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) failed = true;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (failed) break;
  }
  snd_pcm_status_free(status);
  if (!stopping_.load(std::memory_order_acquire)) alive_.store(false, std::memory_order_release);
}

}  // namespace veltro::metronome
