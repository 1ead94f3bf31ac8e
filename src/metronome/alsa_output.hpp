#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "metronome/stream_output.hpp"

typedef struct _snd_pcm snd_pcm_t;

namespace veltro::metronome {

// The click on ALSA's "default" PCM, for desktops without a Pulse server. A
// writer thread keeps the PCM's buffer full and reads, before each write, the
// running PCM's status: its delay, stamped on the monotonic clock (the steady
// clock's), which places every frame it writes in time.
class AlsaOutput : public StreamOutput {
 public:
  // nullptr when the default PCM cannot be opened for 16-bit samples with
  // this many channels. The rate is the device's own nearest to rate, so
  // nothing resamples the clicks; bufferFrames is the period asked for, four
  // of which make the buffer.
  static std::unique_ptr<AlsaOutput> Open(Mixer& mixer, int channels, int rate, unsigned periodFrames);
  ~AlsaOutput() override;

  int SampleRate() const override { return rate_; }
  unsigned BufferFrames() const override { return period_; }
  std::chrono::nanoseconds Latency() const override { return feeder_->Latency(); }
  bool Alive() const override { return alive_.load(std::memory_order_acquire); }

 private:
  AlsaOutput() = default;
  bool setUp(int channels, int rate, unsigned periodFrames);
  // The writer thread: waits for room, reads the status, renders, writes.
  void run();

  snd_pcm_t* pcm_ = nullptr;
  int channels_ = 1;
  int rate_ = 0;
  unsigned period_ = 0;
  std::unique_ptr<StreamFeeder> feeder_;
  std::vector<std::int16_t> scratch_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> stopping_{false};
  std::thread writer_;
};

// Keeps libasound from printing its errors (a missing card, a device in use):
// Veltro tells the user itself what it could not open. Any thread, once or
// more.
void SilenceAlsaErrors();

}  // namespace veltro::metronome
