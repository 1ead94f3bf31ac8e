/*
 * Tests that a new take copies its settings and has one empty, connected device per port in order.
 * Tests that Append stores messages in arrival order only for valid indices and counts every
 * stored message, even while the device is marked disconnected. Tests that a device marked back
 * and a device added mid-take both record on, with earlier messages kept.
 */
#include "model/recording.hpp"

#include <gtest/gtest.h>

namespace veltro::model {
namespace {

using namespace std::chrono_literals;

TEST(Recording, NewTakeHasOneEmptyDevicePerPortInOrder) {
  const Recording r =
      NewRecording({.BPM = 92.5, .TimeSigNum = 6, .TimeSigDenom = 8, .MetronomeTrack = true}, {"Piano", "Pads"});
  EXPECT_EQ(r.Take.BPM, 92.5);
  EXPECT_EQ(r.Take.TimeSigNum, 6);
  EXPECT_EQ(r.Take.TimeSigDenom, 8);
  EXPECT_TRUE(r.Take.MetronomeTrack);
  ASSERT_EQ(r.Devices.size(), 2u);
  ASSERT_EQ(r.Tracks.size(), 2u);
  EXPECT_EQ(r.Devices[0].Name, "Piano");
  EXPECT_EQ(r.Devices[1].Name, "Pads");
  for (const auto& d : r.Devices) {
    EXPECT_EQ(d.NoteCount, 0);
    EXPECT_EQ(d.LastNoteAt, std::chrono::system_clock::time_point{});
    EXPECT_FALSE(d.Disconnected);
  }
  EXPECT_TRUE(r.Tracks[0].empty());
  // An empty port list gives a take with no devices.
  EXPECT_TRUE(NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {}).Devices.empty());
}

TEST(Recording, AppendStoresPerDeviceInArrivalOrderAndIgnoresBadIndices) {
  Recording r = NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"A", "B"});
  const auto before = std::chrono::system_clock::now();
  r.Append(1, 10ms, {0x90, 0x3C, 0x64});
  r.Append(1, 20ms, {0x80, 0x3C, 0x40});
  r.MarkDisconnected(1);
  r.Append(1, 30ms, {0xFA});  // a mark does not stop later appends
  // With two devices, indices -1 and 2 are outside the list: nothing is stored and no flag
  // changes.
  r.Append(-1, 1ms, {0xF6});
  r.Append(2, 1ms, {0xF6});
  r.MarkDisconnected(2);
  r.MarkDisconnected(-1);

  const std::vector<RecordedEvent> want = {{10ms, {0x90, 0x3C, 0x64}}, {20ms, {0x80, 0x3C, 0x40}}, {30ms, {0xFA}}};
  ASSERT_EQ(r.Tracks[1].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.Tracks[1][i].Timestamp, want[i].Timestamp);
    EXPECT_EQ(r.Tracks[1][i].Message, want[i].Message);
  }
  // NoteCount counts every stored message, including 0xFA, which is not a note.
  EXPECT_EQ(r.Devices[1].NoteCount, 3);
  // LastNoteAt uses the wall clock at the time of storing, so it can only be checked against a
  // time taken before the appends.
  EXPECT_GE(r.Devices[1].LastNoteAt, before);
  EXPECT_TRUE(r.Devices[1].Disconnected);
  EXPECT_EQ(r.Devices[0].NoteCount, 0);
  EXPECT_TRUE(r.Tracks[0].empty());
  EXPECT_FALSE(r.Devices[0].Disconnected);
}

TEST(Recording, DeviceThatComesBackAndDeviceAddedRecordOnWithEverythingKept) {
  Recording r = NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"A"});
  r.Append(0, 10ms, {0x90, 0x3C, 0x64});
  r.MarkDisconnected(0);
  r.MarkBack(0);
  // An index beyond the one device is ignored.
  r.MarkBack(5);
  r.Append(0, 30ms, {0x80, 0x3C, 0x40});
  // The added device takes the next index after the existing one.
  EXPECT_EQ(r.AddDevice("B"), 1);
  r.Append(1, 40ms, {0x91, 0x40, 0x50});

  ASSERT_EQ(r.Devices.size(), 2u);
  ASSERT_EQ(r.Tracks.size(), 2u);
  EXPECT_FALSE(r.Devices[0].Disconnected);
  EXPECT_EQ(r.Devices[0].NoteCount, 2);
  EXPECT_EQ(r.Tracks[0].size(), 2u);
  EXPECT_EQ(r.Devices[1].Name, "B");
  EXPECT_EQ(r.Devices[1].NoteCount, 1);
  ASSERT_EQ(r.Tracks[1].size(), 1u);
  EXPECT_EQ(r.Tracks[1][0].Message, (midi::Message{0x91, 0x40, 0x50}));
}

}  // namespace
}  // namespace veltro::model
