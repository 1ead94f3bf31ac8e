#pragma once

#include <cstdint>

namespace veltro {

// Where an audio server's cycles lie on its microsecond clock, from each
// cycle's first frame and the time its callback was woken for it.
//
// A cycle's wake-up is never early, only late by the scheduler's whim, so
// the estimate follows an earlier wake-up at once and a later one only by a
// small step, which also follows a sound card whose rate differs a little
// from the nominal one. kJumpCycles wake-ups in a row a period (at least
// kRestartUs) or more off the estimate are a new start: a server whose frame
// count stood still while the clock ran on (the dummy driver after an xrun)
// or jumped.
//
// JACK's own estimate (jack_frames_to_time) is smoother while all is well,
// but after an xrun it keeps the pre-xrun wake-up as its next one and needs
// a second or more to come back, placing frames tens of milliseconds off
// meanwhile; Trusted picks between the two.
//
// One thread (a process callback) only: no lock, no allocation.
class FrameClock {
 public:
  explicit FrameClock(double framesPerSecond) : rate_(framesPerSecond) {}

  // Once per cycle: its first frame, its length in frames, the time its
  // callback began and, if known, the server's own estimate of the cycle's
  // time (JACK's sets it to the wake-up itself on an xrun, so the two
  // agreeing far off our estimate is a new start at once). Returns the time
  // of the first frame.
  uint64_t Cycle(uint32_t firstFrame, uint32_t frames, uint64_t wokeUs, uint64_t serverUs = 0);

  // After a Cycle: the time of a frame near it (frame numbers wrap at 2^32;
  // what counts is the distance), and the frame of a time.
  uint64_t TimeOf(uint32_t frame) const;
  uint32_t FrameAt(uint64_t us) const;

  // Wake-ups that started the estimate afresh, the first one included.
  uint64_t Restarts() const { return restarts_; }

  static constexpr double kRestartUs = 4000;
  static constexpr int kJumpCycles = 4;
  // JACK's time of a cycle while it agrees with ours to within kAgreeUs (a
  // busy machine's wake-ups may lag by a few milliseconds on average, which
  // JACK's estimate follows and ours, taking the earliest, does not), ours
  // when JACK's is off after an xrun.
  static constexpr uint64_t kAgreeUs = 5000;
  static bool TrustJack(uint64_t jackUs, uint64_t ownUs) {
    return (jackUs > ownUs ? jackUs - ownUs : ownUs - jackUs) <= kAgreeUs;
  }

 private:
  double rate_;
  bool have_ = false;
  uint32_t frame_ = 0;
  double us_ = 0;  // the time of frame_
  uint64_t restarts_ = 0;
  int lateRun_ = 0;  // wake-ups in a row too far off the estimate
};

}  // namespace veltro
