#pragma once

// For tests: a click output and a player who answers its clicks late.

#include <chrono>
#include <mutex>
#include <vector>

#include "metronome/metronome.hpp"
#include "midi/drivers/fake_driver.hpp"

namespace veltro::calibration::testing {

inline constexpr std::chrono::milliseconds kOutputLatency{12};
inline constexpr std::chrono::milliseconds kInputLatency{5};

// A click output that reports its latency, and a player at the fake driver's
// port "keys" (whose input latency the test sets to kInputLatency) who
// answers each click `late` after hearing it: the note reaches us the output
// and input latencies on top. Clicks are answered on the metronome's thread.
class AnsweringOutput : public metronome::AudioSink {
 public:
  AnsweringOutput(midi::drivers::fake::Driver& keys, std::chrono::nanoseconds late) : keys_(keys), late_(late) {}

  void PlayClick(bool, TimePoint due) override {
    {
      std::lock_guard lock(mu_);
      clicks_.push_back(due);
    }
    const TimePoint heard = due + kOutputLatency + kInputLatency + late_;
    keys_.Push("keys", {0x90, 60, 100}, heard);
    keys_.Push("keys", {0x80, 60, 0}, heard + std::chrono::milliseconds(100));
  }
  std::chrono::nanoseconds OutputLatency() const override { return kOutputLatency; }
  std::size_t Clicks() const {
    std::lock_guard lock(mu_);
    return clicks_.size();
  }

 private:
  midi::drivers::fake::Driver& keys_;
  const std::chrono::nanoseconds late_;
  mutable std::mutex mu_;
  std::vector<TimePoint> clicks_;
};

}  // namespace veltro::calibration::testing
