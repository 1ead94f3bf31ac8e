#include "midi/drivers/jack/read_once.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace midi::drivers::jackdrv {
namespace {

constexpr uint32_t kPeriod = 256;
constexpr uint64_t A = 0xA1, B = 0xB1, C = 0xC1;

// One run (pass) of the process callback: its cycle's first frame and the
// digest of the port's buffer (0: no events).
struct Pass {
  uint32_t first;
  uint64_t print;
};

// What each run did with the buffer, as the driver's thread would: "read"
// (with "+gap" when the events carry the mark of a loss before them),
// "none" for an empty buffer, "again" for one refused as already read.
std::string reads(const std::vector<Pass>& runs) {
  CycleWatch watch;
  PortReads port;
  std::string out;
  for (const Pass& r : runs) {
    const CycleWatch::Cycle c = watch.Begin(r.first, kPeriod);
    if (!out.empty()) out += ' ';
    if (port.Read(c, r.print)) {
      out += port.Gap() ? "read+gap" : "read";
      port.SetGap(false);
    } else {
      out += r.print == 0 ? "none" : "again";
    }
  }
  return out;
}

// n cycles one after the other from first, each with the same buffer.
std::vector<Pass> steady(uint32_t first, uint32_t n, uint64_t print) {
  std::vector<Pass> runs;
  for (uint32_t i = 0; i < n; ++i) runs.push_back({first + i * kPeriod, print});
  return runs;
}

TEST(JackReadOnce, EachCyclesBufferIsTakenOnceAndALossMarksWhatFollows) {
  const struct {
    const char* what;
    std::vector<Pass> runs;
    std::string want;
  } cases[] = {
      {"a source repeating itself cycle after cycle is read every cycle", steady(0, 3, A), "read read read"},
      {"the same cycle run twice hands its buffer again",
       {{0, A}, {256, B}, {256, B}, {512, C}},
       "read read again read+gap"},
      {"after missed cycles a source that did not run hands its last buffer again",
       {{0, A}, {1024, A}, {1280, B}},
       "read again read+gap"},
      {"after missed cycles a source that ran hands new events", {{0, A}, {1024, B}, {1280, B}}, "read read+gap read"},
      {"after an empty buffer the same events are new ones, missed cycles or not",
       {{0, A}, {256, 0}, {1024, A}, {1280, 0}, {1536, A}},
       "read none read+gap none read"},
      {"frames that wrap around are still one cycle after the other",
       {{0xFFFFFF00u, A}, {0x00000000u, B}, {0x00000100u, B}},
       "read read read"},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(c.runs), c.want) << c.what;
}

}  // namespace
}  // namespace midi::drivers::jackdrv
