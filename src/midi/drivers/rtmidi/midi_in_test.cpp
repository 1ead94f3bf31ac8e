/*
 * Checks the table that routes RtMidi callbacks, and how a MIDIIn with no RtMidi input behaves.
 * These inputs are built from null, so no MIDI backend is needed.
 */
#include "midi/drivers/rtmidi/midi_in.hpp"

#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <memory>

namespace midi::drivers::rtmididrv {
namespace {

// Inputs without an RtMidi object behind them: the table only routes.
std::shared_ptr<MIDIIn> bareInput() { return std::make_shared<MIDIIn>(nullptr); }

TEST(CallbackTable, KeysAreTheSmallestFreeOnesAndOneInputHasOneEntry) {
  auto a = bareInput(), b = bareInput(), c = bareInput();
  const MIDIIn::Callback none = [](MIDIIn&, std::span<const uint8_t>, double) {};
  // Keys are handed out densely from 0.
  EXPECT_EQ(registerMIDIIn(a, none), 0);
  EXPECT_EQ(registerMIDIIn(b, none), 1);
  EXPECT_EQ(registerMIDIIn(c, none), 2);
  unregisterMIDIIn(b.get());
  EXPECT_EQ(findMIDIIn(1).in, nullptr);
  // Key 1 is the smallest gap after b was removed, so it is reused.
  EXPECT_EQ(registerMIDIIn(b, none), 1);
  // a's old entry is erased before the key is chosen, which frees 0 again.
  EXPECT_EQ(registerMIDIIn(a, none), 0);  // registering again replaces a's entry
  EXPECT_EQ(findMIDIIn(0).in, a);
  EXPECT_EQ(findMIDIIn(2).in, c);
  for (auto* m : {a.get(), b.get(), c.get()}) unregisterMIDIIn(m);
  // Removing an input that has no entry changes nothing.
  unregisterMIDIIn(a.get());  // nothing left: no effect
  EXPECT_EQ(findMIDIIn(0).in, nullptr);
}

TEST(CallbackTable, AFoundEntryCallsTheCallbackOfItsInput) {
  auto in = bareInput();
  std::vector<uint8_t> got;
  const int key = registerMIDIIn(in, [&](MIDIIn& m, std::span<const uint8_t> bytes, double) {
    EXPECT_EQ(&m, in.get());
    got.assign(bytes.begin(), bytes.end());
  });
  const CallbackEntry e = findMIDIIn(key);
  ASSERT_TRUE(e.cb);
  const uint8_t bytes[] = {0x90, 0x3C, 0x64};
  (*e.cb)(*e.in, bytes, 0.0);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
  unregisterMIDIIn(in.get());
}

TEST(MIDIIn, AClosedInputFailsEveryCallButClose) {
  MIDIIn in(nullptr);
  EXPECT_FALSE(in.PortCount());
  EXPECT_EQ(in.OpenPort(0, "x").error().Text(), "MIDI in is closed");
  EXPECT_TRUE(in.Close());
  // Close succeeds again because there is no RtMidi input left to close.
  EXPECT_TRUE(in.Close());
}

}  // namespace
}  // namespace midi::drivers::rtmididrv
