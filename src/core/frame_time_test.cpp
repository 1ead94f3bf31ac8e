#include "core/frame_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace veltro {
namespace {

constexpr uint64_t kWrap = uint64_t{1} << 32;

// Frames as clients read them, one after the other, and what each unwraps to.
TEST(FrameUnwrapper, CountsOnAcrossTheWrapAndTakesALaggingClientsFrameAsTheEarlierOne) {
  FrameUnwrapper u;
  const std::vector<std::pair<uint32_t, uint64_t>> steps{
      {0xFFFF'F000u, 0xFFFF'F000u},         // a server long up
      {0xFFFF'FF00u, 0xFFFF'FF00u},
      {0x0000'0100u, kWrap + 0x100},         // across the wrap
      {0xFFFF'FF80u, 0xFFFF'FF80u},          // another client's older cycle
      {0x0000'0200u, kWrap + 0x200},
      {0x7FFF'0000u, kWrap + 0x7FFF'0000u},  // an idle spell shorter than half a wrap
      {0xFFFE'0000u, kWrap + 0xFFFE'0000u},
      {0x0000'0040u, 2 * kWrap + 0x40},
  };
  for (const auto& [frame, want] : steps) EXPECT_EQ(u.Unwrap(frame), want) << std::hex << frame;
}

// A client connecting to a server started again reads a frame behind the
// latest seen: the new server's count starts afresh. One connecting to the
// same server (a frame ahead) changes nothing.
TEST(FrameUnwrapper, ForgetsTheOldServerWhenAClientConnectsToOneStartedAgain) {
  FrameUnwrapper u;
  EXPECT_EQ(u.Unwrap(0xFFFF'FF00u), 0xFFFF'FF00u);
  EXPECT_EQ(u.Unwrap(0x0000'0100u), kWrap + 0x100);
  u.Connected(0x0000'0200u);
  EXPECT_EQ(u.Latest(), kWrap + 0x100);
  u.Connected(0x0000'0010u);
  EXPECT_EQ(u.Latest(), std::nullopt);
  EXPECT_EQ(u.Unwrap(0x0000'0020u), 0x20u);
  EXPECT_EQ(u.Latest(), 0x20u);
}

}  // namespace
}  // namespace veltro
