/*
 * Checks that each channel-message constructor sets its status nibble and clamps out-of-range
 * inputs, and that Pitchbend centres and orders its two bytes.
 */
#include "midi/constructors.hpp"

#include <gtest/gtest.h>

namespace midi {
namespace {

TEST(Constructors, BuildChannelMessagesAndClampOutOfRangeValues) {
  EXPECT_EQ(NoteOn(0, 60, 100), (Message{0x90, 60, 100}));
  EXPECT_EQ(NoteOn(3, 60, 0), (Message{0x93, 60, 0}));
  EXPECT_EQ(NoteOff(15, 60), (Message{0x8F, 60, 0}));
  EXPECT_EQ(NoteOff(1, 60, 64), (Message{0x81, 60, 64}));
  EXPECT_EQ(PolyAfterTouch(2, 60, 10), (Message{0xA2, 60, 10}));
  EXPECT_EQ(ControlChange(4, 7, 127), (Message{0xB4, 7, 127}));
  EXPECT_EQ(ProgramChange(5, 12), (Message{0xC5, 12}));
  EXPECT_EQ(AfterTouch(6, 33), (Message{0xD6, 33}));

  // Channel 16 clamps to 15 (0x9F), and 128 and 255 both clamp to 127.
  EXPECT_EQ(NoteOn(16, 128, 255), (Message{0x9F, 127, 127}));
  EXPECT_EQ(ProgramChange(200, 200), (Message{0xCF, 127}));
}

TEST(Constructors, PitchbendIsSignedAroundTheCentreLeastSignificantBitsFirst) {
  // Centre 0 becomes 8192, which is low 7 bits 0x00 and high 7 bits 0x40.
  EXPECT_EQ(Pitchbend(0, 0), (Message{0xE0, 0x00, 0x40}));
  EXPECT_EQ(Pitchbend(0, -8192), (Message{0xE0, 0x00, 0x00}));
  EXPECT_EQ(Pitchbend(0, 8191), (Message{0xE0, 0x7F, 0x7F}));
  EXPECT_EQ(Pitchbend(1, 1), (Message{0xE1, 0x01, 0x40}));
  // 9000 clamps to 8191, then becomes 16383, so both bytes are 0x7F.
  EXPECT_EQ(Pitchbend(2, 9000), (Message{0xE2, 0x7F, 0x7F}));
  EXPECT_EQ(Pitchbend(2, -9000), (Message{0xE2, 0x00, 0x00}));
}

}  // namespace
}  // namespace midi
