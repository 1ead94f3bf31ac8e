#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace veltro::metronome {

// Mixes players of byte buffers (signed 16-bit little-endian samples) into
// the output: each player starts at the next Render, plays to the end of its
// buffer and is then released; overlapping players are summed and the sum is
// clipped to the 16-bit range. Render never blocks and never allocates, so it
// can run in the audio callback.
class Mixer {
 public:
  // Players waiting for the audio thread to take them over.
  static constexpr std::size_t kQueueCapacity = 64;
  // Players sounding at once; more wait in the queue for a free slot.
  static constexpr std::size_t kMaxActive = 32;

  // Any thread. Hands a player over without waiting for the audio thread;
  // false (and nothing plays) when the queue is full. The buffer is not
  // copied: it must stay unchanged until the player has finished. A trailing
  // odd byte is ignored.
  bool Play(std::span<const std::uint8_t> bytes);

  // The audio thread only: fills out with the next samples (interleaved, when
  // the stream has several channels, exactly as the buffers hold them).
  void Render(std::span<std::int16_t> out);

  // Players sounding after the last Render.
  std::size_t ActivePlayers() const { return active_count_.load(std::memory_order_acquire); }
  // Render calls so far.
  std::uint64_t BuffersRendered() const { return renders_.load(std::memory_order_acquire); }
  // Players that have begun to sound so far, and the Render call (counted
  // from 0) in which the latest of them did.
  std::uint64_t PlayersStarted() const { return started_.load(std::memory_order_acquire); }
  std::uint64_t LastStartBuffer() const { return last_start_buffer_.load(std::memory_order_acquire); }

 private:
  struct Player {
    const std::uint8_t* data = nullptr;
    std::size_t samples = 0;
    std::size_t pos = 0;
  };

  void takeOverQueued();

  // Producers serialise on this; the audio thread never takes it.
  std::mutex produce_mu_;
  // Single-producer single-consumer ring: tail_ written by the producer under
  // produce_mu_, head_ by the audio thread. Both only grow.
  std::array<Player, kQueueCapacity> queue_{};
  std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> tail_{0};

  // Owned by the audio thread.
  std::array<Player, kMaxActive> active_{};
  std::size_t active_n_ = 0;

  std::atomic<std::size_t> active_count_{0};
  std::atomic<std::uint64_t> renders_{0};
  std::atomic<std::uint64_t> started_{0};
  std::atomic<std::uint64_t> last_start_buffer_{0};
};

}  // namespace veltro::metronome
