#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace veltro::metronome {

// Plays the clicks of the beats.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Called on the metronome's own thread, with no metronome lock held. Must
  // return quickly: the next beat's stop check waits for it. Two loops (one
  // just stopped, one just started) may call it at the same time.
  virtual void PlayClick(bool accent) = 0;
  // How long after it is played a click reaches the listener's ears, as the
  // audio system reports it; 0 when it reports nothing. Any thread.
  virtual std::chrono::nanoseconds OutputLatency() const { return std::chrono::nanoseconds(0); }
};

// Called on the metronome's own thread, with no metronome lock held, once per
// beat after its click went to the sink. beat counts from 0 at Start; accent
// marks the first beat of a bar.
using BeatCallback = std::function<void(std::int64_t beat, bool accent)>;

// The length of one beat at bpm beats per minute, cut to whole nanoseconds
// (120 gives 500 ms, 70 gives 857,142,857 ns). At least 1 ns.
std::chrono::nanoseconds BeatInterval(double bpm);

// The beat clock of a take: a click and a beat report on every beat, from a
// thread of its own, each beat due a whole number of intervals after the start
// so lateness never accumulates.
class Metronome {
 public:
  // sink may be null (beats are then reported in silence); it must outlive the
  // Metronome.
  static std::unique_ptr<Metronome> New(AudioSink* sink);

  // Waits until every loop has finished the beat it was in, so neither the
  // sink nor a callback is used afterwards. Must not run inside a callback.
  ~Metronome();

  Metronome(const Metronome&) = delete;
  Metronome& operator=(const Metronome&) = delete;

  // Returns at once; beat 0 follows immediately on the loop thread. Beats per
  // bar of 0 or less accent every beat. Does nothing while running, or when
  // bpm is not a finite number above 0.
  void Start(std::int64_t beatsPerBar, BeatCallback onBeat, double bpm);

  // Returns at once without waiting for the loop: it ends at its next wait or
  // stop check, so a beat already past its check still plays and reports.
  void Stop();

 private:
  struct StopEvent;
  struct LoopCount;

  explicit Metronome(AudioSink* sink);
  static void runBeats(AudioSink* sink, const BeatCallback& onBeat, std::int64_t beatsPerBar,
                       std::chrono::nanoseconds interval, StopEvent& stop);

  AudioSink* const sink_;
  const std::shared_ptr<LoopCount> loops_;

  std::mutex mu_;
  bool running_ = false;
  std::shared_ptr<StopEvent> stopCh_;
};

}  // namespace veltro::metronome
