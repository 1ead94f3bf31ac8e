/*
 * Maps stream frames to the instants a listener hears them, from one StreamPosition reading, and
 * the reverse. StreamFeeder::Render reads a position per buffer, passes the newest frame's delay
 * through LatencyHold, and lets the Mixer place clicks through HeardBufferTime.
 */
#include "metronome/stream_output.hpp"

#include <cmath>

namespace veltro::metronome {

using Clock = std::chrono::steady_clock;

Clock::time_point HeardAt(const StreamPosition& p, std::int64_t frame) {
  // Frames after Written are heard later. For example, with Written 1000 at 48000 Hz, frame 1480
  // is heard 10 ms after the next frame handed over.
  const double seconds = static_cast<double>(frame - p.Written) / p.Rate;
  return p.At + p.Delay + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::int64_t FrameHeardAt(const StreamPosition& p, Clock::time_point t) {
  const double seconds = std::chrono::duration<double>(t - (p.At + p.Delay)).count();
  // Rounds to the nearest frame, so an instant between two frames picks the closer one.
  return p.Written + static_cast<std::int64_t>(std::llround(seconds * p.Rate));
}

std::int64_t HeardBufferTime::FramesUntil(Clock::time_point t) const {
  return FrameHeardAt(p_, t + latency_) - p_.Written;
}

std::chrono::nanoseconds LatencyHold::Follow(std::chrono::nanoseconds newest) {
  // The held value is replaced only when the newest differs by more than kTolerance. Held at 100
  // ms, 107 ms keeps 100 ms, but 120 ms replaces it.
  if (!held_ || newest - *held_ > kTolerance || *held_ - newest > kTolerance) held_ = newest;
  return *held_;
}

StreamFeeder::StreamFeeder(Mixer& mixer, int channels, double rate)
    : mixer_(mixer), channels_(channels < 1 ? 1 : static_cast<std::size_t>(channels)), rate_(rate) {}

void StreamFeeder::Render(std::span<std::int16_t> out, std::optional<std::chrono::nanoseconds> delay,
                          Clock::time_point now) {
  const auto frames = static_cast<std::int64_t>(out.size() / channels_);
  if (!delay) {
    mixer_.Render(out);
  } else {
    const StreamPosition position{.At = now, .Written = written_, .Delay = *delay, .Rate = rate_};
    // The newest frame of this buffer is the one a click handed over now
    // could at the earliest be placed behind.
    const auto newest =
        *delay +
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate_)));
    const auto latency = hold_.Follow(newest);
    latencyNs_.store(latency.count(), std::memory_order_release);
    const HeardBufferTime time(position, latency);
    mixer_.Render(out, &time);
  }
  // Advances even without a delay, so the frame count stays in step with the stream once timing
  // arrives.
  written_ += frames;
}

}  // namespace veltro::metronome
