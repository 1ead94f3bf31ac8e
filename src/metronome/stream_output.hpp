#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "metronome/mixer.hpp"

namespace veltro::metronome {

// Where a buffered output stream stands at one instant, as the audio system
// reports it: frames handed to the stream so far, and how long the next frame
// handed over will take to reach the listener (the frames queued ahead of it
// in the stream, the server and the device).
struct StreamPosition {
  std::chrono::steady_clock::time_point At;
  std::int64_t Written = 0;
  std::chrono::nanoseconds Delay{0};
  double Rate = 0;
};

// The instant the listener hears frame (counted like Written).
std::chrono::steady_clock::time_point HeardAt(const StreamPosition& p, std::int64_t frame);
// The frame the listener hears at t, to the nearest frame.
std::int64_t FrameHeardAt(const StreamPosition& p, std::chrono::steady_clock::time_point t);

// The buffer about to be handed to the stream (its first frame is
// p.Written): a click due at T starts on the frame heard at T + latency.
class HeardBufferTime : public BufferTime {
 public:
  HeardBufferTime(const StreamPosition& p, std::chrono::nanoseconds latency) : p_(p), latency_(latency) {}
  std::int64_t FramesUntil(std::chrono::steady_clock::time_point t) const override;

 private:
  StreamPosition p_;
  std::chrono::nanoseconds latency_;
};

// The distance between a click's due instant and when it is heard. Clicks are
// handed over only a short lead before their beat, less than a desktop
// stream's latency, so they cannot be heard on the due instant itself; they
// are heard this much after it instead (as on JACK), and the recorder moves
// the notes played with them back by the same figure. It follows the
// stream's own latency (that of the newest frame handed over) but ignores
// wobble within kTolerance, so the clicks keep an even distance from their
// beats while the reported delay moves by the device's pointer steps.
class LatencyHold {
 public:
  static constexpr std::chrono::nanoseconds kTolerance = std::chrono::milliseconds(8);
  std::chrono::nanoseconds Follow(std::chrono::nanoseconds newest);

 private:
  std::optional<std::chrono::nanoseconds> held_;
};

// Feeds a stream from a Mixer: renders each buffer with its clicks on the
// frames their due instants (plus the held latency) are heard, and keeps that
// latency for any thread to read. The stream's own thread only, but
// Latency(); never locks or allocates.
class StreamFeeder {
 public:
  StreamFeeder(Mixer& mixer, int channels, double rate);

  // Renders out, the next frames handed to the stream. delay is how long the
  // first of them will take to be heard, read from the stream just now (at
  // now); without it (no timing known yet) scheduled clicks wait.
  void Render(std::span<std::int16_t> out, std::optional<std::chrono::nanoseconds> delay,
              std::chrono::steady_clock::time_point now);
  // The held latency; 0 until the stream has reported one. Any thread.
  std::chrono::nanoseconds Latency() const {
    return std::chrono::nanoseconds(latencyNs_.load(std::memory_order_acquire));
  }
  std::int64_t Written() const { return written_; }

 private:
  Mixer& mixer_;
  const std::size_t channels_;
  const double rate_;
  std::int64_t written_ = 0;
  LatencyHold hold_;
  std::atomic<std::int64_t> latencyNs_{0};
};

// A native output stream on a desktop sound system, fed by a StreamFeeder on
// a thread of its own.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual int SampleRate() const = 0;
  virtual unsigned BufferFrames() const = 0;
  // Any thread: the held latency of the running stream.
  virtual std::chrono::nanoseconds Latency() const = 0;
  // False once the stream or its server has gone.
  virtual bool Alive() const = 0;
};

}  // namespace veltro::metronome
