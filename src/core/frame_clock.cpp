#include "core/frame_clock.hpp"

#include <algorithm>
#include <cmath>

namespace veltro {
namespace {

// How far a later wake-up moves the estimate: by a few percent of its
// lateness, counted up to half a millisecond, so even a wake-up late by most
// of a period moves it by microseconds, while a steady drift of 100 ppm at a
// 256-frame period leaves it under 0.05 ms behind.
constexpr double kFollow = 1.0 / 64;
constexpr double kFollowAtMostUs = 500;

}  // namespace

uint64_t FrameClock::Cycle(uint32_t firstFrame, uint32_t frames, uint64_t wokeUs, uint64_t serverUs) {
  const double woke = static_cast<double>(wokeUs);
  if (have_) {
    const double expected = us_ + static_cast<int32_t>(firstFrame - frame_) * 1e6 / rate_;
    const double off = woke - expected;
    const double restartAt = std::max(frames * 1e6 / rate_, kRestartUs);
    frame_ = firstFrame;
    // One wake-up that late is the scheduler's; several in a row are a
    // clock that jumped.
    lateRun_ = std::abs(off) < restartAt ? 0 : lateRun_ + 1;
    const double frameUs = 1e6 / rate_;
    const bool serverRestarted =
        lateRun_ > 0 && serverUs != 0 && std::abs(static_cast<double>(serverUs) - woke) <= 2 * frameUs;
    if (lateRun_ < kJumpCycles && !serverRestarted) {
      us_ = off < 0 ? woke : expected + std::clamp(off, 0.0, kFollowAtMostUs) * kFollow;
      return static_cast<uint64_t>(std::llround(us_));
    }
  }
  lateRun_ = 0;
  have_ = true;
  ++restarts_;
  frame_ = firstFrame;
  us_ = woke;
  return wokeUs;
}

uint64_t FrameClock::TimeOf(uint32_t frame) const {
  return static_cast<uint64_t>(std::llround(us_ + static_cast<int32_t>(frame - frame_) * 1e6 / rate_));
}

uint32_t FrameClock::FrameAt(uint64_t us) const {
  const double frames = (static_cast<double>(us) - us_) * rate_ / 1e6;
  return frame_ + static_cast<uint32_t>(static_cast<int32_t>(std::llround(frames)));
}

}  // namespace veltro
