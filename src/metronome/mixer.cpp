/*
 * Hands play and cancel commands from any thread to the audio thread through a fixed ring, and
 * mixes the players that Render takes over into 16-bit output. Render takes queued commands over
 * in order into a fixed array of active slots. It then works out where in this buffer each waiting
 * player begins, sums the started players in 32-bit chunks and clips the sum. The counters are
 * published through atomics so other threads can read them without locking. LinearBufferTime turns
 * an instant into a frame offset from the elapsed seconds times the rate.
 */
#include "metronome/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltro::metronome {

std::int64_t LinearBufferTime::FramesUntil(std::chrono::steady_clock::time_point t) const {
  const double seconds = std::chrono::duration<double>(t - first_).count();
  // Rounded to the nearest frame: 2.5 ms at 1000 frames per second gives 2.5, which llround makes
  // 3. An instant before first_ gives a negative count.
  return static_cast<std::int64_t>(std::llround(seconds * framesPerSecond_));
}

bool Mixer::push(const Command& c) {
  std::lock_guard lock(produce_mu_);
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  // Both indices only grow, so the unsigned difference is the number of commands not yet taken
  // over, even after either index passes the capacity.
  if (tail - head_.load(std::memory_order_acquire) == kQueueCapacity) return false;
  queue_[tail % kQueueCapacity] = c;
  // Release pairs with the audio thread's acquire load of tail_, so the slot written above is
  // complete before the audio thread reads it.
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

bool Mixer::Play(std::span<const std::uint8_t> bytes) {
  // Two bytes per sample, so 5 bytes give 2 samples. An empty buffer reports success without
  // queueing anything, so it takes no slot and is never counted as started.
  const Player p{.data = bytes.data(), .samples = bytes.size() / 2};
  if (p.samples == 0) return true;
  return push(Command{.cancel = false, .player = p});
}

bool Mixer::Play(std::span<const std::uint8_t> bytes, TimePoint due) {
  const Player p{.data = bytes.data(), .samples = bytes.size() / 2, .scheduled = true, .due = due};
  if (p.samples == 0) return true;
  return push(Command{.cancel = false, .player = p});
}

bool Mixer::PlayOnFrame(std::span<const std::uint8_t> bytes, TimePoint due, std::uint64_t frame) {
  const Player p{.data = bytes.data(),
                 .samples = bytes.size() / 2,
                 .scheduled = true,
                 .due = due,
                 .onFrame = true,
                 .frame = frame};
  if (p.samples == 0) return true;
  return push(Command{.cancel = false, .player = p});
}

// A cancellation carries only the due instant; the other fields of its player are unused.
bool Mixer::Cancel(TimePoint due) { return push(Command{.cancel = true, .player = Player{.due = due}}); }

void Mixer::cancelWaiting(TimePoint due) {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k < active_n_;) {
    const Player& p = active_[k];
    if (p.scheduled && !p.started && p.due == due) {
      // Swap-remove: the last player moves into slot k, and k is left unchanged so that player is
      // checked too. The order of active_ is not kept.
      active_[k] = active_[--active_n_];
      ++n;
    } else {
      ++k;
    }
  }
  if (n > 0) cancelled_.fetch_add(n, std::memory_order_acq_rel);
}

void Mixer::takeOverQueued() {
  std::uint64_t head = head_.load(std::memory_order_relaxed);
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  // In order, so a cancellation never overtakes the player it is meant for:
  // when the slots are full, both wait.
  while (head != tail) {
    const Command& c = queue_[head % kQueueCapacity];
    if (c.cancel) {
      cancelWaiting(c.player.due);
    } else {
      // Stops at the first play command that finds no free slot, so it and every command behind it
      // wait for a later Render. Cancellations ahead of it are still applied.
      if (active_n_ == kMaxActive) break;
      active_[active_n_++] = c.player;
    }
    ++head;
  }
  // Publishing head_ frees the consumed slots for push.
  head_.store(head, std::memory_order_release);
}

void Mixer::placeWaiting(std::size_t frames, const BufferTime* time) {
  std::uint64_t begun = 0;
  std::uint64_t skipped = 0;
  const std::optional<std::uint64_t> first = time != nullptr ? time->FirstFrame() : std::nullopt;
  for (std::size_t k = 0; k < active_n_; ++k) {
    Player& p = active_[k];
    if (p.started) continue;
    if (!p.scheduled) {
      p.skip = 0;
    } else {
      if (time == nullptr) continue;
      const bool exact = p.onFrame && first.has_value();
      // The unsigned difference cast to signed is negative when the frame lies before the buffer's
      // first frame.
      const std::int64_t until = exact ? static_cast<std::int64_t>(p.frame - *first) : time->FramesUntil(p.due);
      // Due in a later buffer: the player stays waiting.
      if (until >= static_cast<std::int64_t>(frames)) continue;
      if (exact && until < 0) {
        // k-- makes the loop's ++k revisit slot k, which now holds the moved last player.
        active_[k--] = active_[--active_n_];
        ++skipped;
        continue;
      }
      if (until < 0) {
        late_.fetch_add(1, std::memory_order_acq_rel);
        // max_late_frames_ is written only here on the audio thread, so a plain load and store
        // keep the maximum without compare-exchange.
        if (-until > max_late_frames_.load(std::memory_order_relaxed)) {
          max_late_frames_.store(-until, std::memory_order_release);
        }
        p.skip = 0;
      } else {
        // Offset in interleaved samples: frame 1 of a stereo buffer gives a skip of 2.
        p.skip = static_cast<std::size_t>(until) * channels_;
      }
    }
    p.started = true;
    ++begun;
  }
  if (skipped > 0) skipped_.fetch_add(skipped, std::memory_order_acq_rel);
  if (begun > 0) {
    // renders_ is not yet incremented here, so this stores the index of the current Render,
    // counting from 0.
    last_start_buffer_.store(renders_.load(std::memory_order_relaxed), std::memory_order_release);
    started_.fetch_add(begun, std::memory_order_acq_rel);
  }
}

void Mixer::Render(std::span<std::int16_t> out, const BufferTime* time) {
  // Commands are taken over first, so a player queued before this call can start in this same
  // buffer.
  takeOverQueued();
  placeWaiting(out.size() / channels_, time);

  // Summed in chunks on the stack: wide enough that no sum of kMaxActive
  // 16-bit samples overflows, small enough for any audio thread's stack.
  constexpr std::size_t kChunk = 256;
  std::array<std::int32_t, kChunk> acc;
  for (std::size_t off = 0; off < out.size(); off += kChunk) {
    const std::size_t len = std::min(kChunk, out.size() - off);
    std::fill_n(acc.begin(), len, 0);
    for (std::size_t k = 0; k < active_n_; ++k) {
      Player& p = active_[k];
      if (!p.started) continue;
      // A start that lies beyond this chunk is carried forward: a skip of 300 with 256-sample
      // chunks becomes 44 in the next chunk.
      if (p.skip >= len) {
        p.skip -= len;
        continue;
      }
      const std::size_t from = p.skip;
      // Limited both by the room left in the chunk after the skip and by the samples left in the
      // player.
      const std::size_t n = std::min(len - from, p.samples - p.pos);
      const std::uint8_t* b = p.data + 2 * p.pos;
      for (std::size_t i = 0; i < n; ++i) {
        // Low byte first, read as unsigned 16 bits and then reinterpreted as signed.
        acc[from + i] += static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
      }
      p.pos += n;
      p.skip = 0;
    }
    for (std::size_t i = 0; i < len; ++i) {
      out[off + i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(
          acc[i], std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
    }
    // Finished players give their slot back at once, so a queued one can
    // take it at the next Render.
    for (std::size_t k = 0; k < active_n_;) {
      if (active_[k].started && active_[k].pos == active_[k].samples) {
        active_[k] = active_[--active_n_];
      } else {
        ++k;
      }
    }
  }

  // This count includes scheduled players still waiting for their frame.
  active_count_.store(active_n_, std::memory_order_release);
  renders_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace veltro::metronome
