/*
 * Checks how RetroBuffer picks the last performance out of what it has heard. Each test appends
 * timed messages for named devices, asks LastPerformance for a silence threshold at a given now,
 * and compares Describe's lines: a device name, then that device's messages as seconds from the
 * performance's start and hex bytes. Further tests cover the memory bound, where whole chunks are
 * dropped oldest first and their memory reused, ageing out by Keep, device indices, Clear, and
 * turning a performance into a model::Recording with the settings' tempo and meter.
 */
#include "capture/retro_buffer.hpp"

#include <gtest/gtest.h>

#include "capture/performance_test_support.hpp"

namespace veltro::capture {
namespace {

using namespace testing;

// One message to play: the device is looked up by name on each append, and the time is an offset
// from T0.
struct Played {
  const char* device;
  std::chrono::nanoseconds at;  // after T0
  midi::Message message;
};

// The first three are channel messages, which alone start and end a performance. The cases show
// clock, active sensing and start neither bridging a silence nor appearing, while song position is
// kept only between channel messages.
const midi::Message kNoteOn{0x90, 0x3C, 0x64};
const midi::Message kNoteOff{0x80, 0x3C, 0x40};
const midi::Message kBend{0xE0, 0x00, 0x48};
const midi::Message kClock{0xF8};
const midi::Message kSensing{0xFE};
const midi::Message kStart{0xFA};
const midi::Message kSongPosition{0xF2, 0x10, 0x00};

// want is the Describe output expected at now; it is empty when nothing counts as a performance.
struct Case {
  const char* name;
  std::vector<Played> played;
  std::chrono::nanoseconds silence;
  std::chrono::nanoseconds now;  // after T0
  std::vector<std::string> want;
};

void play(RetroBuffer& b, const std::vector<Played>& played) {
  for (const Played& p : played) b.Append(b.Device(p.device), T0 + p.at, p.message);
}

// In the first case, the gap from the note-off at 1s to the note-on at 31s is exactly 30s, so the
// last performance starts at 31s and its two messages show as 0s and 1s. In the second case the
// gap is 1us short, so everything from 0s stays in one performance. Silence is measured across all
// devices, as the case with Pads at 29s shows.
TEST(RetroBuffer, LastPerformanceStartsAfterTheLastSilenceAndEndsAtTheLastChannelMessage) {
  const std::vector<Case> cases = {
      {"a silence of exactly the threshold separates",
       {{"Piano", 0s, kNoteOn}, {"Piano", 1s, kNoteOff}, {"Piano", 31s, kNoteOn}, {"Piano", 32s, kNoteOff}},
       30s,
       40s,
       {"Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40"}},
      {"a silence just under the threshold does not",
       {{"Piano", 0s, kNoteOn}, {"Piano", 1s, kNoteOff}, {"Piano", 31s - 1us, kNoteOn}},
       30s,
       40s,
       {"Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40", "  30.999999s 90 3c 64"}},
      {"a longer silence separates",
       {{"Piano", 0s, kNoteOn}, {"Piano", 100s, kNoteOn}, {"Piano", 100s + 250ms, kNoteOff}},
       30s,
       101s,
       {"Piano", "  0.000000s 90 3c 64", "  0.250000s 80 3c 40"}},
      {"the silence is configurable",
       {{"Piano", 0s, kNoteOn}, {"Piano", 6s, kNoteOn}, {"Piano", 7s, kNoteOff}},
       5s,
       8s,
       {"Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40"}},
      {"clock, active sensing and transport bytes inside a silence neither bridge it nor appear",
       {{"Piano", 0s, kNoteOn},
        {"Clock", 10s, kClock},
        {"Piano", 15s, kSensing},
        {"Clock", 20s, kStart},
        {"Clock", 29s, kClock},
        {"Piano", 35s, kNoteOn},
        {"Clock", 35s + 1ms, kClock},
        {"Piano", 36s, kNoteOff}},
       30s,
       40s,
       {"Piano", "  0.000000s 90 3c 64", "  1.000000s 80 3c 40"}},
      {"the silence since the last message does not count",
       {{"Piano", 0s, kNoteOn}, {"Piano", 2s, kNoteOff}},
       30s,
       300s,
       {"Piano", "  0.000000s 90 3c 64", "  2.000000s 80 3c 40"}},
      {"other messages are kept inside the performance, not before or after it",
       {{"Piano", 0s, kSongPosition},
        {"Piano", 1s, kNoteOn},
        {"Piano", 2s, kSongPosition},
        {"Piano", 3s, kNoteOff},
        {"Piano", 4s, kSongPosition},
        {"Piano", 5s, kStart}},
       30s,
       10s,
       {"Piano", "  0.000000s 90 3c 64", "  1.000000s f2 10 00", "  2.000000s 80 3c 40"}},
      {"devices come in device order with times from the performance's first message",
       {{"Piano", 0s, kClock},
        {"Pads", 0s, kClock},
        {"Pads", 1s, kNoteOn},
        {"Piano", 2s, kBend},
        {"Pads", 3s, kNoteOff}},
       30s,
       4s,
       {"Piano", "  1.000000s e0 00 48", "Pads", "  0.000000s 90 3c 64", "  2.000000s 80 3c 40"}},
      {"a device heard only before the silence is left out",
       {{"Piano", 0s, kNoteOn}, {"Pads", 40s, kNoteOn}},
       30s,
       41s,
       {"Pads", "  0.000000s 90 3c 64"}},
      {"the silence may be between two devices' messages",
       {{"Piano", 0s, kNoteOn}, {"Pads", 29s, kNoteOn}, {"Piano", 58s, kNoteOff}},
       30s,
       60s,
       {"Piano", "  0.000000s 90 3c 64", "  58.000000s 80 3c 40", "Pads", "  29.000000s 90 3c 64"}},
      {"nothing but clock is no performance", {{"Piano", 0s, kClock}, {"Piano", 1s, kSensing}}, 30s, 2s, {}},
      {"what is older than ten minutes is gone",
       {{"Piano", 0s, kNoteOn}, {"Piano", 1s, kNoteOff}},
       30s,
       10min + 1s + 1ns,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer per case, so devices are numbered from 0 in the order each case first names
    // them.
    RetroBuffer b;
    play(b, c.played);
    // Ageing is measured from now, not from the last message: at ten minutes and a nanosecond past
    // the note-off at 1s, the last case finds nothing.
    const Performance p = b.LastPerformance(c.silence, T0 + c.now);
    EXPECT_EQ(Describe(p), c.want);
  }
}

TEST(RetroBuffer, APerformanceLongerThanWhatIsKeptStartsAtTheOldestMessageKept) {
  RetroBuffer b;
  const auto d = b.Device("Piano");
  std::vector<std::string> want = {"Piano"};
  // 34 notes 20s apart, from 0s to 660s. At 11min the notes at 0, 20 and 40s are more than ten
  // minutes old and gone, and the one at 60s is exactly that old and kept. No gap reaches 30s, so
  // the performance starts at 60s and note i shows at (i - 3) * 20 seconds.
  for (int i = 0; i <= 33; ++i) {
    b.Append(d, T0 + i * 20s, kNoteOn);
    if (i >= 3) want.push_back("  " + std::to_string((i - 3) * 20) + ".000000s 90 3c 64");
  }
  EXPECT_EQ(Describe(b.LastPerformance(30s, T0 + 11min)), want);
}

TEST(RetroBuffer, PerformanceStartsAtItsFirstChannelMessageOnBothClocks) {
  const auto wallOrigin = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  RetroBuffer b({.WallAt = [&](Steady::time_point t) { return wallOrigin + (t - T0); }});
  play(b, {{"Piano", 0s, kNoteOn}, {"Piano", 50s, kStart}, {"Piano", 60s, kNoteOn}, {"Piano", 61s, kNoteOff}});
  const Performance p = b.LastPerformance(30s, T0 + 62s);
  // The start at 50s is no channel message, so it neither bridges the silence after 0s nor opens
  // the performance. Start and StartWall are both at 60s, the length runs to the note-off at 61s,
  // and the count leaves the start out.
  EXPECT_EQ(p.Start, T0 + 60s);
  EXPECT_EQ(p.StartWall, wallOrigin + 60s);
  EXPECT_EQ(p.Length(), 1s);
  EXPECT_EQ(p.MessageCount(), 2u);
}

TEST(RetroBuffer, DropsTheOldestChunkWhenTheMemoryBoundIsReached) {
  // Four chunks of four messages: the seventeenth message drops the first four.
  RetroBuffer b({.MaxBytes = 4 * 4 * RetroBuffer::kBytesPerMessage, .ChunkEvents = 4});
  const auto d = b.Device("Piano");
  std::vector<std::string> want = {"Piano"};
  for (int i = 0; i < 20; ++i) {
    b.Append(d, T0 + i * 1ms, midi::Message{0x90, static_cast<uint8_t>(i), 0x64});
    if (i >= 4) {
      char line[32];
      // (i - 4) * 1000 is microseconds from the first kept message at 4ms: i = 5 prints 0.001000s.
      std::snprintf(line, sizeof line, "  0.%06ds 90 %02x 64", (i - 4) * 1000, i);
      want.emplace_back(line);
    }
  }
  EXPECT_EQ(Describe(b.LastPerformance(30s, T0 + 1s)), want);
  EXPECT_EQ(b.Use().Messages, 16u);
  EXPECT_EQ(b.Use().Bytes, 4 * 4 * RetroBuffer::kBytesPerMessage);

  // Round and round the ring: the newest sixteen, in order, in the same memory.
  for (int i = 20; i < 1000; ++i) b.Append(d, T0 + i * 1ms, midi::Message{0x90, static_cast<uint8_t>(i % 128), 0x64});
  // 1000 messages fill whole chunks, so the ring holds exactly those from 984ms to 999ms. The
  // start is 984ms, the newest is 15ms after it, and the bytes in use stay at the bound.
  const Performance p = b.LastPerformance(30s, T0 + 2s);
  ASSERT_EQ(p.Tracks.size(), 1u);
  ASSERT_EQ(p.Tracks[0].size(), 16u);
  EXPECT_EQ(p.Start, T0 + 984ms);
  EXPECT_EQ(p.Tracks[0].back().Timestamp, 15ms);
  EXPECT_EQ(p.Tracks[0].back().Message, (midi::Message{0x90, 999 % 128, 0x64}));
  EXPECT_EQ(b.Use().Bytes, 4 * 4 * RetroBuffer::kBytesPerMessage);
}

TEST(RetroBuffer, MessagesAgeOutChunkByChunkAndTheMemoryIsGivenBack) {
  RetroBuffer b({.Keep = 1min, .MaxBytes = 64 * RetroBuffer::kBytesPerMessage, .ChunkEvents = 4});
  const auto d = b.Device("Piano");
  // Forty messages fill ten chunks: memory grows a chunk at a time, not up to MaxBytes at once.
  for (int i = 0; i < 40; ++i) b.Append(d, T0 + i * 1s, kNoteOn);
  EXPECT_EQ(b.Use().Messages, 40u);
  EXPECT_EQ(b.Use().Bytes, 10 * 4 * RetroBuffer::kBytesPerMessage);

  // Ten minutes on, one message: the forty have aged out and their memory is
  // given back but for the chunk now written.
  b.Append(d, T0 + 10min, kNoteOff);
  EXPECT_EQ(b.Use().Messages, 1u);
  EXPECT_EQ(b.Use().Bytes, 4 * RetroBuffer::kBytesPerMessage);
  // A single message is a performance of zero length, even with a 1s silence.
  EXPECT_EQ(Describe(b.LastPerformance(1s, T0 + 10min)), (std::vector<std::string>{"Piano", "  0.000000s 80 3c 40"}));

  // Messages exactly Keep old are still there.
  b.Append(d, T0 + 11min, kNoteOn);
  EXPECT_EQ(b.Use().Messages, 2u);
}

TEST(RetroBuffer, KeepsDeviceIndicesByNameAndIgnoresUnknownOnes) {
  RetroBuffer b;
  const auto piano = b.Device("Piano");
  const auto pads = b.Device("Pads");
  EXPECT_EQ(piano, 0);
  EXPECT_EQ(pads, 1);
  EXPECT_EQ(b.Device("Piano"), piano);  // unplugged and back under the same name
  b.Append(pads, T0, kNoteOn);
  // 7 was never handed out and kNoDevice names no device. Both are dropped, as is the empty
  // message on Piano, so only Pads' note is left.
  b.Append(7, T0 + 1s, kNoteOn);
  b.Append(RetroBuffer::kNoDevice, T0 + 1s, kNoteOn);
  b.Append(piano, T0 + 2s, midi::Message{});
  EXPECT_EQ(Describe(b.LastPerformance(30s, T0 + 3s)), (std::vector<std::string>{"Pads", "  0.000000s 90 3c 64"}));
}

TEST(RetroBuffer, ClearForgetsWhatWasPlayedAndGoesOnRecording) {
  RetroBuffer b({.ChunkEvents = 4});
  const auto d = b.Device("Piano");
  for (int i = 0; i < 10; ++i) b.Append(d, T0 + i * 1ms, kNoteOn);
  b.Clear();
  EXPECT_TRUE(b.LastPerformance(30s, T0 + 1s).Empty());
  EXPECT_EQ(b.Use().Messages, 0u);
  // The device index taken before Clear still records afterwards.
  b.Append(d, T0 + 2s, kBend);
  EXPECT_EQ(Describe(b.LastPerformance(30s, T0 + 3s)), (std::vector<std::string>{"Piano", "  0.000000s e0 00 48"}));
}

TEST(RetroBuffer, PerformanceBecomesATakeWithTheSettingsTempoAndMeter) {
  const auto wallOrigin = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  RetroBuffer b({.WallAt = [&](Steady::time_point t) { return wallOrigin + (t - T0); }});
  play(b, {{"Piano", 0s, kNoteOn}, {"Pads", 0s, kClock}, {"Pads", 1s, kBend}, {"Piano", 2s, kNoteOff}});
  const model::Recording r =
      ToRecording(b.LastPerformance(30s, T0 + 3s), {.BPM = 92.5, .TimeSigNum = 6, .TimeSigDenom = 8});

  EXPECT_EQ(r.Take.BPM, 92.5);
  EXPECT_EQ(r.Take.TimeSigNum, 6);
  EXPECT_EQ(r.Take.TimeSigDenom, 8);
  EXPECT_FALSE(r.Take.MetronomeTrack);
  ASSERT_EQ(r.Devices.size(), 2u);
  ASSERT_EQ(r.Tracks.size(), 2u);
  EXPECT_EQ(r.Devices[0].Name, "Piano");
  EXPECT_EQ(r.Devices[0].NoteCount, 2);
  EXPECT_EQ(r.Devices[0].LastNoteAt, wallOrigin + 2s);
  EXPECT_FALSE(r.Devices[0].Disconnected);
  EXPECT_EQ(r.Devices[1].Name, "Pads");
  EXPECT_EQ(r.Devices[1].NoteCount, 1);
  EXPECT_EQ(r.Tracks[0][1].Timestamp, 2s);
  EXPECT_EQ(r.Tracks[0][1].Message, kNoteOff);
  EXPECT_EQ(r.Tracks[1][0].Timestamp, 1s);
  EXPECT_EQ(r.Tracks[1][0].Message, kBend);

  const model::Recording none = ToRecording(Performance{}, {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4});
  EXPECT_TRUE(none.Devices.empty());
  EXPECT_TRUE(none.Tracks.empty());
}

}  // namespace
}  // namespace veltro::capture
