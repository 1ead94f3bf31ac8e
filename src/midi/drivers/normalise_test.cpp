/*
 * Checks Normalise against one table covering each kind of message and each input it must reject,
 * then checks that the ListenFunc form of Normaliser forwards only non-empty results, with their
 * time and input latency unchanged.
 */
#include "midi/drivers/normalise.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi/constructors.hpp"

namespace midi::drivers {
namespace {

// In the masked pitch-bend case 0xFF and 0x80 lose their top bit, giving a value of (0x00 << 7 |
// 0x7F) - 8192 = -8065 that must come back as 0x7F, 0x00; a lone 0xF0 is empty because a whole
// sysex needs at least two bytes ending in 0xF7.
TEST(Normalise, RebuildsEachKindAndLimitsDataBytes) {
  const struct {
    std::string name;
    Message in;
    Message out;
  } cases[] = {
      {"note off", {0x85, 0x3C, 0x40}, {0x85, 0x3C, 0x40}},
      {"note on, velocity 0 kept", {0x90, 0x3C, 0x00}, {0x90, 0x3C, 0x00}},
      {"note on data above 0x7F", {0x90, 0x80, 0xFF}, {0x90, 0x7F, 0x7F}},
      {"poly pressure", {0xA1, 0x3C, 0x90}, {0xA1, 0x3C, 0x7F}},
      {"control change", {0xBF, 0x07, 0x64}, {0xBF, 0x07, 0x64}},
      {"program change", {0xC3, 0xF0}, {0xC3, 0x7F}},
      {"channel pressure", {0xD2, 0x20}, {0xD2, 0x20}},
      {"pitch bend centre", {0xE0, 0x00, 0x40}, {0xE0, 0x00, 0x40}},
      {"pitch bend masked", {0xE4, 0xFF, 0x80}, {0xE4, 0x7F, 0x00}},
      {"song position", {0xF2, 0x81, 0xFF}, {0xF2, 0x01, 0x7F}},
      {"song select", {0xF3, 0x85}, {0xF3, 0x05}},
      {"time code", {0xF1, 0x21}, {0xF1, 0x21}},
      {"tune request", {0xF6}, {0xF6}},
      {"start", {0xFA}, {0xFA}},
      {"reset", {0xFF}, {0xFF}},
      {"stray end of sysex", {0xF7}, {}},
      {"sysex start", {0xF0}, {}},
      {"undefined", {0xF4}, {}},
      {"short channel message", {0x90, 0x3C}, {}},
      {"short pitch bend", {0xE0, 0x00}, {}},
      {"data byte", {0x3C, 0x40}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalise(c.in), c.out) << c.name;
}

TEST(Normaliser, PassesOnlyNonEmptyMessagesWithTheirTimeAndLatency) {
  using namespace std::chrono_literals;
  const std::chrono::steady_clock::time_point at{7s};
  std::vector<Received> got;
  ListenFunc f = Normaliser([&](const Received& r) { got.push_back(r); });
  // A stray 0xF7 normalises to nothing, so only the second call reaches the listener, its velocity
  // 0xE4 limited to 0x7F.
  f(Received{Message{0xF7}, at, 2ms, {}});
  f(Received{Message{0x90, 0x3C, 0xE4}, at, 2ms, {}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Msg, (Message{0x90, 0x3C, 0x7F}));
  EXPECT_EQ(got[0].At, at);
  EXPECT_EQ(got[0].InputLatency, 2ms);
}

}  // namespace
}  // namespace midi::drivers
