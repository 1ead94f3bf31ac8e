#include "metronome/mixer.hpp"

#include <algorithm>
#include <limits>

namespace veltro::metronome {

bool Mixer::Play(std::span<const std::uint8_t> bytes) {
  const Player p{bytes.data(), bytes.size() / 2, 0};
  if (p.samples == 0) return true;
  std::lock_guard lock(produce_mu_);
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) == kQueueCapacity) return false;
  queue_[tail % kQueueCapacity] = p;
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

void Mixer::takeOverQueued() {
  std::uint64_t head = head_.load(std::memory_order_relaxed);
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  const std::uint64_t renderIndex = renders_.load(std::memory_order_relaxed);
  std::uint64_t taken = 0;
  while (head != tail && active_n_ < kMaxActive) {
    active_[active_n_++] = queue_[head % kQueueCapacity];
    ++head;
    ++taken;
  }
  head_.store(head, std::memory_order_release);
  if (taken > 0) {
    last_start_buffer_.store(renderIndex, std::memory_order_release);
    started_.fetch_add(taken, std::memory_order_acq_rel);
  }
}

void Mixer::Render(std::span<std::int16_t> out) {
  takeOverQueued();

  // Summed in chunks on the stack: wide enough that no sum of kMaxActive
  // 16-bit samples overflows, small enough for any audio thread's stack.
  constexpr std::size_t kChunk = 256;
  std::array<std::int32_t, kChunk> acc;
  for (std::size_t off = 0; off < out.size(); off += kChunk) {
    const std::size_t len = std::min(kChunk, out.size() - off);
    std::fill_n(acc.begin(), len, 0);
    for (std::size_t k = 0; k < active_n_; ++k) {
      Player& p = active_[k];
      const std::size_t n = std::min(len, p.samples - p.pos);
      const std::uint8_t* b = p.data + 2 * p.pos;
      for (std::size_t i = 0; i < n; ++i) {
        acc[i] += static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
      }
      p.pos += n;
    }
    for (std::size_t i = 0; i < len; ++i) {
      out[off + i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(
          acc[i], std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
    }
    // Finished players give their slot back at once, so a queued one can
    // take it at the next Render.
    for (std::size_t k = 0; k < active_n_;) {
      if (active_[k].pos == active_[k].samples) {
        active_[k] = active_[--active_n_];
      } else {
        ++k;
      }
    }
  }

  active_count_.store(active_n_, std::memory_order_release);
  renders_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace veltro::metronome
