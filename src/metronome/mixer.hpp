#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace veltro::metronome {

// Where the buffer being rendered lies in time, as the audio callback knows
// it. Called on the audio thread only; must not lock or allocate.
class BufferTime {
 public:
  virtual ~BufferTime() = default;
  // Frames from the buffer's first frame to the frame of instant t: negative
  // when t lies before the buffer.
  virtual std::int64_t FramesUntil(std::chrono::steady_clock::time_point t) const = 0;
  // The buffer's first frame on the server's unwrapped frame counter, where
  // the output plays on one (JACK).
  virtual std::optional<std::uint64_t> FirstFrame() const { return std::nullopt; }
};

// A buffer whose first frame is played at first, at framesPerSecond.
class LinearBufferTime : public BufferTime {
 public:
  LinearBufferTime(std::chrono::steady_clock::time_point first, double framesPerSecond)
      : first_(first), framesPerSecond_(framesPerSecond) {}
  std::int64_t FramesUntil(std::chrono::steady_clock::time_point t) const override;

 private:
  std::chrono::steady_clock::time_point first_;
  double framesPerSecond_;
};

// Mixes players of byte buffers (signed 16-bit little-endian samples,
// interleaved when the stream has several channels) into the output. A player
// starts either at the next Render or at the frame of its due instant, plays
// to the end of its buffer and is then released; overlapping players are
// summed and the sum is clipped to the 16-bit range. Render never blocks and
// never allocates, so it can run in the audio callback.
class Mixer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Players and cancellations waiting for the audio thread to take them over.
  static constexpr std::size_t kQueueCapacity = 64;
  // Players sounding or scheduled at once; more wait in the queue for a free
  // slot.
  static constexpr std::size_t kMaxActive = 32;

  explicit Mixer(int channels = 1) : channels_(channels < 1 ? 1 : static_cast<std::size_t>(channels)) {}

  // Any thread. Hands a player over without waiting for the audio thread;
  // false (and nothing plays) when the queue is full. The buffer is not
  // copied: it must stay unchanged until the player has finished. A trailing
  // odd byte is ignored. Without a due instant the player starts at the next
  // Render; with one it starts at the frame of that instant, or at once (and
  // counted late) when that frame has passed.
  bool Play(std::span<const std::uint8_t> bytes);
  bool Play(std::span<const std::uint8_t> bytes, TimePoint due);
  // Starts exactly on frame of the output's frame counter (BufferTime's
  // FirstFrame; due where the output has none). When the audio thread first
  // sees it after that frame has passed, it never sounds and is counted in
  // Skipped: a click is on its frame or not at all. due names it for Cancel.
  bool PlayOnFrame(std::span<const std::uint8_t> bytes, TimePoint due, std::uint64_t frame);

  // Any thread. Players handed over earlier with exactly this due instant
  // that have not begun to sound never will; one already sounding plays on.
  // False when the queue is full.
  bool Cancel(TimePoint due);

  // The audio thread only: fills out with the next samples. Without a
  // BufferTime, scheduled players wait.
  void Render(std::span<std::int16_t> out, const BufferTime* time = nullptr);

  // Players sounding or waiting for their frame after the last Render.
  std::size_t ActivePlayers() const { return active_count_.load(std::memory_order_acquire); }
  // Render calls so far.
  std::uint64_t BuffersRendered() const { return renders_.load(std::memory_order_acquire); }
  // Players that have begun to sound so far, and the Render call (counted
  // from 0) in which the latest of them did.
  std::uint64_t PlayersStarted() const { return started_.load(std::memory_order_acquire); }
  std::uint64_t LastStartBuffer() const { return last_start_buffer_.load(std::memory_order_acquire); }
  // Scheduled players whose frame had passed when the audio thread first saw
  // them, and the largest such lateness in frames.
  std::uint64_t LateStarts() const { return late_.load(std::memory_order_acquire); }
  std::int64_t MaxLatenessFrames() const { return max_late_frames_.load(std::memory_order_acquire); }
  // Players cancelled before they sounded.
  std::uint64_t Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Players on a frame that had passed when the audio thread first saw them.
  std::uint64_t Skipped() const { return skipped_.load(std::memory_order_acquire); }

 private:
  struct Player {
    const std::uint8_t* data = nullptr;
    std::size_t samples = 0;
    std::size_t pos = 0;
    bool scheduled = false;
    bool started = false;
    TimePoint due{};
    bool onFrame = false;
    std::uint64_t frame = 0;
    // Samples of the current Render before this player's first one.
    std::size_t skip = 0;
  };
  struct Command {
    bool cancel = false;
    Player player;
  };

  bool push(const Command& c);
  void takeOverQueued();
  void cancelWaiting(TimePoint due);
  void placeWaiting(std::size_t frames, const BufferTime* time);

  const std::size_t channels_;

  // Producers serialise on this; the audio thread never takes it.
  std::mutex produce_mu_;
  // Single-producer single-consumer ring, in the order the commands were
  // given: tail_ written by the producer under produce_mu_, head_ by the audio
  // thread. Both only grow.
  std::array<Command, kQueueCapacity> queue_{};
  std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> tail_{0};

  // Owned by the audio thread.
  std::array<Player, kMaxActive> active_{};
  std::size_t active_n_ = 0;

  std::atomic<std::size_t> active_count_{0};
  std::atomic<std::uint64_t> renders_{0};
  std::atomic<std::uint64_t> started_{0};
  std::atomic<std::uint64_t> last_start_buffer_{0};
  std::atomic<std::uint64_t> late_{0};
  std::atomic<std::int64_t> max_late_frames_{0};
  std::atomic<std::uint64_t> cancelled_{0};
  std::atomic<std::uint64_t> skipped_{0};
};

}  // namespace veltro::metronome
