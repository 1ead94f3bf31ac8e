/*
 * One atomic word holds the latest unwrapped frame plus one, with 0 meaning none yet. Unwrap moves
 * it forward by compare-and-swap only for frames ahead of it, Connected resets it to 0, and Latest
 * reads it.
 */
#include "core/frame_time.hpp"

namespace veltro {

uint64_t FrameUnwrapper::Unwrap(uint32_t frame) {
  uint64_t seen = latest_.load(std::memory_order_acquire);
  for (;;) {
    if (seen == 0) {
      // The first frame unwraps to itself; a failed swap reloads seen and the loop retries.
      if (latest_.compare_exchange_weak(seen, uint64_t{frame} + 1, std::memory_order_acq_rel)) return frame;
      continue;
    }
    const uint64_t last = seen - 1;
    // The signed 32-bit step from the latest frame: forwards or backwards by
    // less than half a wrap.
    const auto step = static_cast<int32_t>(frame - static_cast<uint32_t>(last));
    const uint64_t unwrapped = last + static_cast<uint64_t>(static_cast<int64_t>(step));
    // A frame at or behind the latest unwraps without moving it, so a lagging client never pulls
    // it back.
    if (step <= 0) return unwrapped;
    if (latest_.compare_exchange_weak(seen, unwrapped + 1, std::memory_order_acq_rel)) return unwrapped;
  }
}

void FrameUnwrapper::Connected(uint32_t frameNow) {
  uint64_t seen = latest_.load(std::memory_order_acquire);
  while (seen != 0 && static_cast<int32_t>(frameNow - static_cast<uint32_t>(seen - 1)) < 0) {
    if (latest_.compare_exchange_weak(seen, 0, std::memory_order_acq_rel)) return;
  }
}

std::optional<uint64_t> FrameUnwrapper::Latest() const {
  const uint64_t seen = latest_.load(std::memory_order_acquire);
  if (seen == 0) return std::nullopt;
  return seen - 1;
}

FrameUnwrapper& JackFrames() {
  static FrameUnwrapper frames;
  return frames;
}

}  // namespace veltro
