/*
 * Runs calibration sessions over the fake MIDI driver and an answering click output: one where the
 * player's taps lag the clicks beyond the reported latencies, which should be measured as that
 * lag, and one with no ports, which must fail before anything starts.
 */
#include "calibration/session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "calibration/answering_output_test.hpp"
#include "midi/drivers/fake_driver.hpp"

namespace veltro::calibration {
namespace {

using namespace std::chrono_literals;
using testing::AnsweringOutput;
using testing::kInputLatency;

TEST(Session, APlayerLateBeyondTheReportedLatenciesMeasuresHisOwnDelayOverEightClicks) {
  midi::drivers::fake::Driver driver;
  driver.AddPort("keys");
  driver.SetInputLatency("keys", kInputLatency);
  AnsweringOutput out(driver, 40ms);
  std::promise<void> ready;
  auto session = Session::Start({.Sink = &out, .Capture = {.Driver = &driver}, .Ports = {"keys"}, .BPM = 200},
                                [&ready] { ready.set_value(); });
  ASSERT_TRUE(session) << session.error().Text();
  // Finish is called only once the ready handler has fired, as Session requires; a second call of
  // the handler would make set_value throw, so this also relies on it firing once.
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
