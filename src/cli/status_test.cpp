/*
 * Checks the status texts with GoogleTest: timestamp rounding and hour rollover, bar and beat
 * positions, count-in display, the crash-protection note, cutting by character width, and singular
 * versus plural in the logged lines.
 */
#include "cli/status.hpp"

#include <gtest/gtest.h>

namespace veltro::cli {
namespace {

using namespace std::chrono_literals;

TEST(FormatElapsed, MinutesSecondsAndTenthsThenHours) {
  // These cases cover several edges: -5s clamps to zero, 59999ms truncates to 59.9 rather than
  // rounding, and 100h shows an hour count wider than two digits.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "00:00.0"},     {-5s, "00:00.0"},       {1250ms, "00:01.2"}, {59999ms, "00:59.9"},
      {61500ms, "01:01.5"}, {3599900ms, "59:59.9"}, {1h, "1:00:00.0"},   {100h + 61s, "100:01:01.0"},
  };
  for (const auto& [elapsed, want] : cases) EXPECT_EQ(FormatElapsed(elapsed), want) << elapsed.count();
}

// Shared setup: 3/4 time at 120 BPM, three count-in beats, and a second device that is marked
// lost.
StatusInfo twoDevices() {
  StatusInfo info;
  info.BPM = 120;
  info.BeatsPerBar = 3;
  info.CountInBeats = 3;
  info.Devices = {{"keys:out", 120, false}, {"pads:out", 7, true}};
  return info;
}

TEST(FormatStatusLine, RecordingShowsElapsedBarBeatAndEveryDevice) {
  StatusInfo info = twoDevices();
  info.State = model::StateRecording;
  info.Elapsed = 2600ms;  // 5.2 beats at 120: the sixth beat, third of bar 2 in 3/4
  EXPECT_EQ(FormatStatusLine(info, 200), "recording 00:02.6 | bar 2 beat 3 | keys:out 120, pads:out 7 (lost)");
  info.Elapsed = 0ns;
  EXPECT_EQ(FormatStatusLine(info, 200), "recording 00:00.0 | bar 1 beat 1 | keys:out 120, pads:out 7 (lost)");
}

TEST(FormatStatusLine, ATakeWithoutCrashProtectionSaysSoBeforeTheDevices) {
  StatusInfo info = twoDevices();
  info.State = model::StateRecording;
  info.Elapsed = 2600ms;
  info.Unprotected = true;
  EXPECT_EQ(FormatStatusLine(info, 200),
            "recording 00:02.6 | bar 2 beat 3 | crash protection off | keys:out 120, pads:out 7 (lost)");
  // Width 56 allows 55 characters. The text through "crash protection off" is exactly 55 (35 +
  // 20), so both devices are cut while the note survives.
  EXPECT_EQ(FormatStatusLine(info, 56), "recording 00:02.6 | bar 2 beat 3 | crash protection off");
  info.State = model::StateCountIn;
  // During the count-in the elapsed time disappears. CountInBeat is still -1 here, so the position
  // reads 0/3.
  EXPECT_EQ(FormatStatusLine(info, 200),
            "counting in | count-in 0/3 | crash protection off | keys:out 120, pads:out 7 (lost)");
}

TEST(FormatStatusLine, CountInShowsTheBeatOfTheCountIn) {
  StatusInfo info = twoDevices();
  info.State = model::StateCountIn;
  info.CountInBeat = -1;
  EXPECT_EQ(FormatStatusLine(info, 200), "counting in | count-in 0/3 | keys:out 120, pads:out 7 (lost)");
  // Beat index 1 is the second count-in beat heard, so the line shows 2/3.
  info.CountInBeat = 1;
  EXPECT_EQ(FormatStatusLine(info, 200), "counting in | count-in 2/3 | keys:out 120, pads:out 7 (lost)");
}

TEST(FormatStatusLine, NeverReachesTheLastColumnSoItCannotWrap) {
  StatusInfo info;
  info.State = model::StateRecording;
  info.Devices = {{"Clavier \xC3\xA9lectrique:out", 3, false}};
  // Default StatusInfo gives bar 1 beat 1. The fixed prefix is 35 characters, so width 40 leaves 4
  // for the device name.
  EXPECT_EQ(FormatStatusLine(info, 40), "recording 00:00.0 | bar 1 beat 1 | Clav");
  // The cut falls after the two-byte é, never inside it.
  EXPECT_EQ(FormatStatusLine(info, 45), "recording 00:00.0 | bar 1 beat 1 | Clavier \xC3\xA9");
  // Zero width has no column to spare, so the result is empty.
  EXPECT_EQ(FormatStatusLine(info, 0), "");
}

TEST(StatusLines, StartAndWrittenLines) {
  EXPECT_EQ(FormatStartLine({"keys:out", "pads:out"}, "takes/a.mid"),
            "recording from \"keys:out\", \"pads:out\" into \"takes/a.mid\"");

  model::Recording take =
      model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"keys:out", "pads:out"});
  EXPECT_EQ(FormatWrittenLine("a.mid", take, 2s), "wrote \"a.mid\": 2 devices, 0 messages, 00:02.0 recorded");
  // One message appended to track 0 switches the text to the singular "1 message".
  take.Append(0, 1ms, midi::Message{0x90, 0x3C, 0x64});
  EXPECT_EQ(FormatWrittenLine("a.mid", take, 2s), "wrote \"a.mid\": 2 devices, 1 message, 00:02.0 recorded");
  // A take with a single device gives the singular "device".
  model::Recording one = model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"keys:out"});
  EXPECT_EQ(FormatWrittenLine("a.mid", one, 0s), "wrote \"a.mid\": 1 device, 0 messages, 00:00.0 recorded");
}

}  // namespace
}  // namespace veltro::cli
