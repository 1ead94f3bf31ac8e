#include "cli/progress.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "cli/wake_pipe.hpp"

namespace veltro::cli {
namespace {

using namespace std::chrono_literals;
using Change = Progress::Change;

TEST(Progress, TellsOfPortsComingAndGoingInOrderAndIgnoresUnknownDevices) {
  Progress p({"keys", "pads"});
  p.SetCount(0, 12);
  p.SetCount(7, 99);
  p.SetLost(1);
  p.SetLost(5);
  p.AddDevice(3, "skipped");  // not the next index
  p.AddDevice(2, "drums");
  p.SetBack(1);
  p.SetCount(2, 4);

  EXPECT_EQ(p.TakeNotices(), (std::vector<Progress::Notice>{
                                 {Change::kLost, "pads"}, {Change::kAdded, "drums"}, {Change::kBack, "pads"}}));
  EXPECT_TRUE(p.TakeNotices().empty());
  const Progress::Snapshot s = p.Read();
  EXPECT_EQ(s.Names, (std::vector<std::string>{"keys", "pads", "drums"}));
  EXPECT_EQ(s.Counts, (std::vector<int64_t>{12, 0, 4}));
  EXPECT_EQ(s.Lost, (std::vector<bool>{false, false, false}));
}

TEST(Progress, TheFirstBeatAfterTheCountInIsTheOnlyOneMarkedAndTheFirstCaptureErrorStays) {
  Progress p({"keys"});
  const std::pair<int64_t, bool> beats[] = {{0, true}, {1, true}, {2, false}, {3, false}};
  std::vector<bool> first;
  for (const auto& [beat, countIn] : beats) first.push_back(p.SetBeat(beat, countIn));
  EXPECT_EQ(first, (std::vector<bool>{false, false, true, false}));
  p.SetCaptureError("listen on \"keys\": gone");
  p.SetCaptureError("later");
  p.SetUnprotected();
  const Progress::Snapshot s = p.Read();
  EXPECT_EQ(s.Beat, 3);
  EXPECT_TRUE(s.CountInOver);
  EXPECT_EQ(s.CaptureError, "listen on \"keys\": gone");
  EXPECT_TRUE(s.Unprotected);
}

// Waits are far longer than the wake-ups, so a loaded machine only makes the
// test slower; what is checked is which kind of wake-up came.
TEST(WakePipe, AWakeEndsTheWaitAsNoSignalAndAStopSignalAsOne) {
  auto pipe = WakePipe::Open();
  ASSERT_NE(pipe, nullptr);
  ASSERT_TRUE(pipe->CatchStopSignals());
  pipe->Wake();
  EXPECT_FALSE(pipe->Wait(60000ms));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_TRUE(pipe->Wait(60000ms)) << sig;
  }
  // Once the pipe is gone the signals have their default action again.
  pipe.reset();
  struct sigaction now{};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace veltro::cli
