#include "metronome/metronome.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <system_error>
#include <thread>

namespace veltro::metronome {

using Clock = std::chrono::steady_clock;

// One per loop, so a loop started right after a Stop never sees the old
// loop's signal and vice versa.
struct Metronome::StopEvent {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;

  void Signal() {
    {
      std::lock_guard lock(mu);
      set = true;
    }
    cv.notify_all();
  }
  // True when signalled before the deadline.
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [this] { return set; });
  }
  bool IsSet() {
    std::lock_guard lock(mu);
    return set;
  }
};

// The loops still running, detached ones included, so the destructor can wait
// for them to let go of the sink.
struct Metronome::LoopCount {
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;
};

std::chrono::nanoseconds BeatInterval(double bpm) {
  // Clamped so a start plus an interval stays inside the clock's range.
  constexpr double kMax = 4.0e18;
  const double ns = (60 / bpm) * 1000000000;
  if (!(ns >= 1)) return std::chrono::nanoseconds(1);
  if (ns > kMax) return std::chrono::nanoseconds(static_cast<std::int64_t>(kMax));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

namespace {

// False when a Stop came before t. A t already past waits for nothing but
// still honours a Stop made meanwhile (beat 0's hand-over, or beats missed
// while behind).
template <class Stop>
bool waitUnlessStopped(Stop& stop, Clock::time_point t) {
  if (t > Clock::now()) return !stop.WaitUntil(t);
  return !stop.IsSet();
}

}  // namespace

void Metronome::runBeats(AudioSink* sink, const BeatCallback& onBeat, std::int64_t beatsPerBar, const Grid& grid,
                         std::chrono::nanoseconds lead, StopEvent& stop) {
  Clock::time_point previous = grid.start;
  for (std::int64_t n = 0;; ++n) {
    Clock::time_point deadline = grid.start + n * grid.interval;
    std::optional<std::uint64_t> frame;
    if (grid.firstFrame) {
      frame = grid.firstFrame->Frame + static_cast<std::uint64_t>(std::llround(double(n) * grid.framesPerBeat));
      // The server's frames, not the steady clock, say when the beat comes:
      // they stop while it stalls and run slow on a machine that starves it.
      // Never earlier than the beat before, whatever the estimate.
      if (sink != nullptr) deadline = std::max(sink->WhenFrame(*frame).value_or(deadline), previous);
    }
    previous = deadline;
    const bool accent = n % beatsPerBar == 0;
    if (sink != nullptr) {
      if (!waitUnlessStopped(stop, deadline - lead)) return;
      if (frame) {
        sink->PlayClickOnFrame(accent, deadline, *frame);
      } else {
        sink->PlayClick(accent, deadline);
      }
    }
    if (!waitUnlessStopped(stop, deadline)) {
      if (sink != nullptr) sink->CancelClick(deadline);
      return;
    }
    if (onBeat) onBeat(n, accent, deadline);
  }
}

Metronome::Metronome(AudioSink* sink, std::chrono::nanoseconds lead)
    : sink_(sink),
      lead_(lead < std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(0) : lead),
      loops_(std::make_shared<LoopCount>()) {}

std::unique_ptr<Metronome> Metronome::New(AudioSink* sink, std::chrono::nanoseconds lead) {
  return std::unique_ptr<Metronome>(new Metronome(sink, lead));
}

Metronome::~Metronome() {
  Stop();
  std::unique_lock lock(loops_->mu);
  loops_->cv.wait(lock, [this] { return loops_->live == 0; });
}

void Metronome::Start(std::int64_t beatsPerBar, BeatCallback onBeat, double bpm,
                      std::optional<Clock::time_point> firstBeat, std::optional<FrameStamp> firstFrame) {
  if (!(bpm > 0) || !std::isfinite(bpm)) return;
  if (beatsPerBar < 1) beatsPerBar = 1;
  const std::chrono::nanoseconds interval = BeatInterval(bpm);
  // A caller that chose the first beat has prepared the sink before choosing.
  if (!firstBeat && sink_ != nullptr) sink_->Prepare();
  const Clock::time_point start = firstBeat ? *firstBeat : Clock::now() + lead_;
  Grid grid{.interval = interval, .start = start, .firstFrame = std::nullopt};
  if (firstFrame && firstFrame->Rate > 0) {
    grid.firstFrame = firstFrame;
    grid.framesPerBeat = 60.0 * firstFrame->Rate / bpm;
  }

  std::lock_guard lock(mu_);
  if (running_) return;
  auto stop = std::make_shared<StopEvent>();
  {
    std::lock_guard count(loops_->mu);
    ++loops_->live;
  }
  try {
    std::thread([sink = sink_, onBeat = std::move(onBeat), beatsPerBar, grid, lead = lead_, stop, loops = loops_] {
      runBeats(sink, onBeat, beatsPerBar, grid, lead, *stop);
      std::lock_guard count(loops->mu);
      --loops->live;
      loops->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard count(loops_->mu);
    --loops_->live;
    return;
  }
  running_ = true;
  stopCh_ = std::move(stop);
}

void Metronome::Stop() {
  std::shared_ptr<StopEvent> stop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stop = std::move(stopCh_);
  }
  stop->Signal();
}

}  // namespace veltro::metronome
