#pragma once

#include <atomic>
#include <memory>

#include "metronome/stream_output.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace veltro::metronome {

// The click on a Pulse server (PulseAudio, or PipeWire's Pulse server): one
// playback stream on the default sink, with timing updates from the server
// so the latency read in every write request (the stream's own interpolated
// figure: what it holds plus the sink's latency) places each frame in time.
// Nothing of the server's device lists is read.
class PulseOutput : public StreamOutput {
 public:
  // The longest wait for a server to answer, or for the stream to be ready.
  static constexpr std::chrono::seconds kAnswerWait{3};

  // nullptr when no Pulse server answers (none is ever started) or the
  // stream cannot be set up. The rate is the server's own; the stream asks
  // for four periods of periodFrames as its latency.
  static std::unique_ptr<PulseOutput> Open(Mixer& mixer, int channels, unsigned periodFrames);
  ~PulseOutput() override;

  int SampleRate() const override { return rate_; }
  unsigned BufferFrames() const override { return period_; }
  std::chrono::nanoseconds Latency() const override { return feeder_->Latency(); }
  bool Alive() const override { return alive_.load(std::memory_order_acquire); }

 private:
  PulseOutput() = default;
  // Waits, holding the loop's lock, until ready() or a failure or the answer
  // wait has passed; true when ready().
  template <typename Ready>
  bool await(Ready ready);
  bool connect();
  bool openStream(Mixer& mixer, int channels, unsigned periodFrames);

  // The mainloop's thread; the loop's lock is held.
  static void contextState(pa_context* c, void* self);
  static void streamState(pa_stream* s, void* self);
  static void writeRequest(pa_stream* s, std::size_t bytes, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  int channels_ = 1;
  int rate_ = 0;
  unsigned period_ = 0;
  std::unique_ptr<StreamFeeder> feeder_;
  std::atomic<bool> alive_{true};
};

}  // namespace veltro::metronome
