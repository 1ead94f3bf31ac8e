#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/frame_time.hpp"

namespace veltro::metronome {

// How long before its beat a click is handed to the sink. The click must
// reach the audio callback before the buffer holding its frame is rendered:
// that takes more than the longest period in common use (1024 frames at
// 44.1 kHz is 23 ms, 2048 at 48 kHz is 43 ms) plus the metronome thread's
// wake-up delay on a loaded machine (a few ms, rarely over 10). Never more than
// one beat ahead: a click is handed over after the previous beat's report.
inline constexpr std::chrono::milliseconds kClickLead{60};

// Plays the clicks of the beats.
class AudioSink {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~AudioSink() = default;
  // Called on the metronome's own thread, with no metronome lock held, about
  // kClickLead before due: the click should start at the output frame of due
  // (at once when that has passed). Must return quickly: the beat's report
  // waits for it. Two loops (one just stopped, one just started) may call it
  // at the same time.
  virtual void PlayClick(bool accent, TimePoint due) = 0;
  // Called like PlayClick when a loop stops before the beat whose click it
  // already handed over: that click must not begin to sound.
  virtual void CancelClick(TimePoint due) { (void)due; }
  // How long after it is played a click reaches the listener's ears, as the
  // audio system reports it; 0 when it reports nothing. Any thread.
  virtual std::chrono::nanoseconds OutputLatency() const { return std::chrono::nanoseconds(0); }
  // Called on the starting thread before the first beat of a loop is chosen
  // (a take's start): an output that rests while idle gets ready, so the
  // first click lands on its frame. May wait a moment, never long.
  virtual void Prepare() {}

  // An output that plays on a server's frame counter (JACK) says the frame
  // it has reached, on the counter a MIDI input of the same server stamps
  // with; nullopt elsewhere. Any thread.
  virtual std::optional<FrameStamp> FrameNow() const { return std::nullopt; }
  // For a loop given a first frame: as PlayClick, the click starting exactly
  // on `frame`. A click whose frame has passed (an xrun skipped it, or it came
  // too late) never sounds, and is counted. due is the frame's estimated
  // instant, which CancelClick names.
  virtual void PlayClickOnFrame(bool accent, TimePoint due, std::uint64_t frame) {
    (void)frame;
    PlayClick(accent, due);
  }
  // When the output expects to reach `frame`, from the cycles it has run:
  // what a loop on frames waits for, so a stalled or slow server holds its
  // clicks back rather than piling them up. nullopt when it cannot tell.
  virtual std::optional<TimePoint> WhenFrame(std::uint64_t frame) const {
    (void)frame;
    return std::nullopt;
  }
};

// Called on the metronome's own thread, with no metronome lock held, once per
// beat after its click went to the sink. beat counts from 0 at Start; accent
// marks the first beat of a bar; due is the beat's place on the grid (its
// click's onset), which the report follows by the thread's wake-up delay.
using BeatCallback = std::function<void(std::int64_t beat, bool accent, std::chrono::steady_clock::time_point due)>;

// The length of one beat at bpm beats per minute, cut to whole nanoseconds
// (120 gives 500 ms, 70 gives 857,142,857 ns). At least 1 ns.
std::chrono::nanoseconds BeatInterval(double bpm);

// The beat clock of a take: a click and a beat report on every beat, from a
// thread of its own, beat k due at T0 + k * interval so lateness never
// accumulates. T0 is one click lead after Start, so even the first click can be
// scheduled on its exact frame.
class Metronome {
 public:
  // sink may be null (beats are then reported in silence); it must outlive the
  // Metronome. Clicks are handed to it lead before their beat.
  static std::unique_ptr<Metronome> New(AudioSink* sink, std::chrono::nanoseconds lead = kClickLead);

  // Waits until every loop has finished the beat it was in, so neither the
  // sink nor a callback is used afterwards. Must not run inside a callback.
  ~Metronome();

  Metronome(const Metronome&) = delete;
  Metronome& operator=(const Metronome&) = delete;

  // Returns at once; beat 0 is due at firstBeat, or one click lead from now
  // when none is given (a firstBeat sooner than that may start its click late).
  // With firstFrame (from the sink's FrameNow), beat k sounds on frame
  // firstFrame + round(k * frames per beat), computed from k each time, and
  // its beat comes when the sink expects that frame. Beats per bar of 0 or
  // less accent every beat. Does nothing while running, or when bpm is not a
  // finite number above 0.
  void Start(std::int64_t beatsPerBar, BeatCallback onBeat, double bpm,
             std::optional<std::chrono::steady_clock::time_point> firstBeat = std::nullopt,
             std::optional<FrameStamp> firstFrame = std::nullopt);

  // Returns at once without waiting for the loop: it ends at its next wait or
  // stop check, so a beat already past its check still reports; a click
  // handed over for a beat not yet reached is cancelled.
  void Stop();

 private:
  struct StopEvent;
  struct LoopCount;

  Metronome(AudioSink* sink, std::chrono::nanoseconds lead);
  struct Grid {
    std::chrono::nanoseconds interval;
    std::chrono::steady_clock::time_point start;
    std::optional<FrameStamp> firstFrame;
    double framesPerBeat = 0;
  };
  static void runBeats(AudioSink* sink, const BeatCallback& onBeat, std::int64_t beatsPerBar, const Grid& grid,
                       std::chrono::nanoseconds lead, StopEvent& stop);

  AudioSink* const sink_;
  const std::chrono::nanoseconds lead_;
  const std::shared_ptr<LoopCount> loops_;

  std::mutex mu_;
  bool running_ = false;
  std::shared_ptr<StopEvent> stopCh_;
};

}  // namespace veltro::metronome
