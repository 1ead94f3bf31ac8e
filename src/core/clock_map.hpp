#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace veltro {

// Maps a foreign monotonic microsecond clock (JACK's jack_get_time, whose
// base and rate are not the steady clock's) onto std::chrono::steady_clock
// and back: steady = anchorSteady + (foreign - anchorForeign) * rate.
//
// Calibrate reads the two clocks back to back and keeps the pair read with
// the smallest gap, so a pre-emption between the reads costs nothing; the
// rate is fitted over the pairs of the last half minute, so a drift of a few
// parts per million does not build up over a long take.
//
// Calibrate is called from one ordinary thread (it takes a mutex). The
// conversions take no lock and never block, so a real-time audio or MIDI
// callback may call them while a calibration runs.
class ClockMap {
 public:
  using SteadyClock = std::chrono::steady_clock;
  // Reads the foreign clock in microseconds.
  using ForeignNow = std::function<uint64_t()>;
  using SteadyNow = std::function<SteadyClock::time_point()>;

  // steadyNow defaults to steady_clock::now; tests pass fakes for both.
  explicit ClockMap(ForeignNow foreignNow, SteadyNow steadyNow = {});

  // Takes one new calibration point. Call it once before any conversion and
  // then every second or so.
  void Calibrate();
  // Feeds a pair directly (tests, or a caller with its own readings):
  // foreignUs was read between steadyBefore and steadyAfter.
  void AddPair(uint64_t foreignUs, SteadyClock::time_point steadyBefore, SteadyClock::time_point steadyAfter);

  // False until the first calibration.
  bool Ready() const;
  SteadyClock::time_point ToSteady(uint64_t foreignUs) const;
  uint64_t ToForeign(SteadyClock::time_point t) const;
  // Steady nanoseconds per foreign microsecond, as currently fitted (1000
  // for clocks of equal rate).
  double NanosPerForeignMicro() const;

 private:
  struct Params {
    int64_t anchorForeignUs = 0;
    int64_t anchorSteadyNs = 0;
    double nsPerUs = 1000.0;
  };
  Params load() const;
  void store(const Params& p);

  const ForeignNow foreignNow_;
  const SteadyNow steadyNow_;

  // Seqlock: the writer makes seq_ odd while it writes, readers retry when
  // they saw it odd or changed.
  std::atomic<uint64_t> seq_{0};
  std::atomic<int64_t> anchorForeignUs_{0};
  std::atomic<int64_t> anchorSteadyNs_{0};
  std::atomic<double> nsPerUs_{1000.0};
  std::atomic<bool> ready_{false};

  std::mutex mu_;  // guards the pairs below; held by Calibrate/AddPair only
  struct Pair {
    int64_t foreignUs;
    int64_t steadyNs;
  };
  static constexpr std::size_t kPairs = 32;
  std::array<Pair, kPairs> pairs_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

}  // namespace veltro
