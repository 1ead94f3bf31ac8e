#include "calibration/session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "midi/drivers/fake_driver.hpp"

namespace veltro::calibration {
namespace {

using namespace std::chrono_literals;

constexpr auto kOutputLatency = 12ms;
constexpr auto kInputLatency = 5ms;

// A click output that reports its latency, and a player at its keyboard who
// answers each click `late` after hearing it: the note reaches us the output
// and input latencies on top.
class AnsweringOutput : public metronome::AudioSink {
 public:
  AnsweringOutput(midi::drivers::fake::Driver& keys, nanoseconds late) : keys_(keys), late_(late) {}

  void PlayClick(bool, TimePoint due) override {
    {
      std::lock_guard lock(mu_);
      clicks_.push_back(due);
    }
    keys_.Push("keys", {0x90, 60, 100}, due + kOutputLatency + kInputLatency + late_);
    keys_.Push("keys", {0x80, 60, 0}, due + kOutputLatency + kInputLatency + late_ + 100ms);
  }
  std::chrono::nanoseconds OutputLatency() const override { return kOutputLatency; }
  std::size_t Clicks() const {
    std::lock_guard lock(mu_);
    return clicks_.size();
  }

 private:
  midi::drivers::fake::Driver& keys_;
  const nanoseconds late_;
  mutable std::mutex mu_;
  std::vector<TimePoint> clicks_;
};

TEST(Session, APlayerLateBeyondTheReportedLatenciesMeasuresHisOwnDelayOverEightClicks) {
  midi::drivers::fake::Driver driver;
  driver.AddPort("keys");
  driver.SetInputLatency("keys", kInputLatency);
  AnsweringOutput out(driver, 40ms);
  std::promise<void> ready;
  auto session = Session::Start({.Sink = &out, .Capture = {.Driver = &driver}, .Ports = {"keys"}, .BPM = 200},
                                [&ready] { ready.set_value(); });
  ASSERT_TRUE(session) << session.error().Text();
  ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
  const auto outcome = (*session)->Finish();
  ASSERT_TRUE(outcome) << outcome.error().Text();
  EXPECT_EQ(*outcome, (Outcome{Verdict::Measured, 40ms, kClicks, 0ms}));
  // Beat 0, the zero the taps count from, makes no sound.
  EXPECT_EQ(out.Clicks(), static_cast<std::size_t>(kClicks));
}

TEST(Session, NeedsAPortToListenTo) {
  midi::drivers::fake::Driver driver;
  auto session = Session::Start({.Sink = nullptr, .Capture = {.Driver = &driver}, .Ports = {}, .BPM = 120}, nullptr);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Text(), "no MIDI input ports");
}

}  // namespace
}  // namespace veltro::calibration
