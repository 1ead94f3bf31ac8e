/*
 * Pins the export's bytes against hand-built expectations. Whole files go through Write into the
 * per-test directory of TempDirTest and are read back. Single tracks are reduced by dataOf to the
 * data of their chunk. The numeric helpers are checked against tables of cases. played turns a
 * built track into "tick: bytes" lines, so the let-go cases compare absolute positions rather than
 * delta bytes. Recordings are built with NewRecording and Append, and the last test checks that
 * buildSMF leaves them as they were.
 */
#include "export/export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "midi/smf/test_files.hpp"

namespace veltro::smfexport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using model::NewRecording;
using model::Recording;

// Takes the left operand by value so expected files can be spelled as header + conductor + device
// without changing the named constants.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The data of a track as written in its chunk.
Bytes dataOf(midi::smf::Track t) {
  // The track goes into an otherwise empty SMF, so Encode writes it as the first and only track
  // chunk.
  midi::smf::SMF s;
  (void)s.Add(std::move(t));
  const Result<Bytes> file = s.Encode();
  EXPECT_TRUE(file.has_value());
  // 22 bytes skip the 14-byte header chunk (MThd, length, six data bytes) and the 8-byte MTrk tag
  // and length. After a failed encode, the empty vector makes the caller's comparison fail as
  // well.
  return file ? Bytes(file->begin() + 22, file->end()) : Bytes{};
}

class ExportFileTest : public midi::smf::testing::TempDirTest {
 protected:
  // Returns the bytes that reached disk, so a failed Write shows up both as its error text and as
  // a mismatch in the caller.
  Bytes saved(const Recording& rec) {
    const fs::path path = dir_ / "take.mid";
    const Status st = Write(path.string(), rec);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return midi::smf::testing::ReadFile(path);
  }
};

// Format 1, two tracks (conductor and one device), and 480 ticks per quarter written as 01 E0.
const Bytes kExampleHeader = {0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x00, 0x02, 0x01, 0xE0};
// Tempo 07 A1 20 is 500000 microseconds per quarter, which is 120 BPM. The meter is 4/4 (power 2),
// 24 clocks per click and 8 thirty-seconds per quarter, making 19 data bytes in all.
const Bytes kExampleConductor = {0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x13, 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1,
                                 0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08, 0x00, 0xFF, 0x2F, 0x00};
// After the name "Port A", the note-on comes 480 ticks (83 60) in and its note-off 480 ticks
// later: 500 ms and 1 s at 120 BPM.
const Bytes kExampleDevice = {0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x18, 0x00, 0xFF, 0x03,
                              0x06, 0x50, 0x6F, 0x72, 0x74, 0x20, 0x41, 0x83, 0x60, 0x90, 0x3C,
                              0x64, 0x83, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};

// Both events are on the one device, so its note-off at 1 s is the take's end and nothing is left
// down.
Recording example(bool metronome) {
  Recording rec =
      NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4, .MetronomeTrack = metronome}, {"Port A"});
  rec.Append(0, 500ms, {0x90, 0x3C, 0x64});
  rec.Append(0, 1s, {0x80, 0x3C, 0x40});
  return rec;
}

TEST_F(ExportFileTest, WorkedExampleIsItsSeventyThreeBytes) {
  const Bytes file = saved(example(false));
  // The total is 14 + 27 + 32: the header chunk, then each track chunk's 8-byte heading plus 19
  // and 24 data bytes.
  EXPECT_EQ(file.size(), 73u);
  EXPECT_EQ(file, kExampleHeader + kExampleConductor + kExampleDevice);
}

TEST_F(ExportFileTest, WorkedExampleWithTheMetronomeTrack) {
  Bytes header = kExampleHeader;
  // Byte 11 is the low byte of the track count, which the metronome raises to 3.
  header[11] = 0x03;
  // Up to 1 s at 120 BPM the metronome clicks at 0, 0.5 s and 1 s on channel 10 (99/89). The first
  // click is accented (note 38 hex), the rest use note 25 hex. Each click lasts 30 ticks (1E),
  // then 450 ticks (83 42) lead to the next beat.
  const Bytes metronome = {0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x2B, 0x00, 0xFF, 0x03, 0x09, 0x4D,
                           0x65, 0x74, 0x72, 0x6F, 0x6E, 0x6F, 0x6D, 0x65, 0x00, 0x99, 0x38, 0x64, 0x1E,
                           0x89, 0x38, 0x00, 0x83, 0x42, 0x99, 0x25, 0x64, 0x1E, 0x89, 0x25, 0x00, 0x83,
                           0x42, 0x99, 0x25, 0x64, 0x1E, 0x89, 0x25, 0x00, 0x00, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(saved(example(true)), header + kExampleConductor + kExampleDevice + metronome);
}

// A note-on of velocity 0 after a note-on keeps status 90, so running status drops its status
// byte.
TEST_F(ExportFileTest, RepeatedStatusIsShortened) {
  Recording rec = NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"Port A"});
  rec.Append(0, 500ms, {0x90, 0x3C, 0x64});
  rec.Append(0, 1s, {0x90, 0x3C, 0x00});
  Bytes device = kExampleDevice;
  // The data shrinks from 24 bytes to 23.
  device[7] = 0x17;
  device.erase(device.begin() + 25);  // the second status byte
  // After the erase, index 26 holds the velocity, which is now 0.
  device[26] = 0x00;
  EXPECT_EQ(saved(rec), kExampleHeader + kExampleConductor + device);
}

TEST_F(ExportFileTest, ErrorsComeBackFromTheFileWriterUnchanged) {
  // The missing directory makes the file writer fail, and Write passes its error through with the
  // text untouched.
  const fs::path path = dir_ / "gone" / "take.mid";
  const Status st = Write(path.string(), example(false));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "cannot write \"" + path.string() + "\": no such file or directory");
}

// Ticks are t × bpm / 60 × 480, rounded down. 1001 ms at 120 is 960.96, so 960; 1042.001 ms at 60
// is 500.16, so 500. 15 days at 400 BPM is 4147200000, just under 2^32, while 16 days wraps to its
// low 32 bits.
TEST(Export, DurationToTicks) {
  const struct {
    std::chrono::nanoseconds t;
    double bpm;
    uint32_t want;
  } cases[] = {
      {0ns, 120, 0},
      {-5s, 120, 0},
      {1ns, 120, 0},
      {100ms, 120, 96},
      {500ms, 120, 480},
      {1s, 120, 960},
      {1001ms, 120, 960},
      {1s, 70, 560},
      {3s, 20, 480},
      {15s, 400, 48000},
      {1042ms + 1us, 60, 500},
      {std::chrono::hours(24 * 15), 400, 4147200000u},
      {std::chrono::hours(24 * 16), 400, static_cast<uint32_t>(4423680000ull)},  // low 32 bits
  };
  for (const auto& c : cases) EXPECT_EQ(DurationToTicks(c.t, c.bpm), c.want) << c.t.count() << " at " << c.bpm;
}

// Clicks are floor(t × bpm / 60) + 1, so 2.9 s at 120 is 5.8 beats and gives 6 clicks. A zero,
// negative or NaN tempo, or a time at or before 0, gives only the click at the start.
TEST(Export, MetronomeBeatCount) {
  const struct {
    std::chrono::nanoseconds t;
    double bpm;
    int64_t want;
  } cases[] = {
      {0ns, 120, 1},   {-1s, 120, 1},   {1s, 0, 1},   {1s, -60, 1},     {1s, std::nan(""), 1},
      {499ms, 120, 1}, {500ms, 120, 2}, {1s, 120, 3}, {2900ms, 120, 6}, {60s, 20, 21},
  };
  for (const auto& c : cases) EXPECT_EQ(MetronomeBeatCount(c.t, c.bpm), c.want) << c.t.count() << " at " << c.bpm;
}

TEST(Export, ConductorTrackHoldsTheQuarterNoteTempoAndAMeterClickingOnItsBeat) {
  // The take's bpm counts beats of the denominator's note; the file's tempo
  // counts quarter notes, and its click is that beat in MIDI clocks.
  const struct {
    double bpm;
    int64_t num, denom;
    Bytes tempo, meter;
  } cases[] = {
      {120, 4, 4, {0x07, 0xA1, 0x20}, {0x04, 0x02, 0x18}},   {70, 6, 8, {0x1A, 0x28, 0x6E}, {0x06, 0x03, 0x0C}},
      {120, 6, 8, {0x0F, 0x42, 0x40}, {0x06, 0x03, 0x0C}},   {60, 2, 2, {0x07, 0xA1, 0x20}, {0x02, 0x01, 0x30}},
      {400, 3, 4, {0x02, 0x49, 0xF0}, {0x03, 0x02, 0x18}},   {20, 12, 16, {0xB7, 0x1B, 0x00}, {0x0C, 0x04, 0x06}},
      {120, 4, 0, {0x01, 0xE8, 0x48}, {0x04, 0x00, 0x60}},   {120, 4, 256, {0xFF, 0xFF, 0xFF}, {0x04, 0x00, 0x01}},
      {120, 260, 2, {0x03, 0xD0, 0x90}, {0x04, 0x01, 0x30}},
  };
  // The tempo is 60000000 over the quarter-note rate, rounded. 70 BPM in 6/8 is 35 quarters, and
  // 1714285.7 rounds to 1714286 (1A 28 6E). Clocks per click are 24 × 4 / denominator: 12 for
  // eighths, 6 for sixteenths. A denominator of 0 is written as a whole note (power 0, 96 clocks,
  // tempo 125000). Too slow a tempo stops at FF FF FF.
  for (const auto& c : cases) {
    // Both meta events sit at tick 0. The 08 is the meter's last byte (thirty-seconds per
    // quarter), before the end-of-track at delta 0.
    const Bytes want = Bytes{0x00, 0xFF, 0x51, 0x03} + c.tempo + Bytes{0x00, 0xFF, 0x58, 0x04} + c.meter +
                       Bytes{0x08, 0x00, 0xFF, 0x2F, 0x00};
    const midi::smf::Track t =
        conductorTrack(NewRecording({.BPM = c.bpm, .TimeSigNum = c.num, .TimeSigDenom = c.denom}, {}));
    EXPECT_TRUE(t.IsClosed());
    EXPECT_EQ(dataOf(t), want) << c.bpm << " " << c.num << "/" << c.denom;
  }
}

TEST(Export, DeviceTrackNamesThePortAndPlacesEveryMessageOnItsTick) {
  const std::vector<model::RecordedEvent> events = {
      {-3ms, {0xB0, 0x07, 0x64}},      // before the start: tick 0
      {0ns, {0xB0, 0x0A, 0x40}},       // same status: shortened
      {1ms, {0x90, 0x3C, 0x64}},       // less than a tick later: same tick
      {500ms, {0xFA}},                 // start: escape event
      {500ms, {0xF8}},                 // clock: left out
      {500ms, {0x90, 0x3E, 0x64}},     // status again after the escape
      {1s, {0xF2, 0x10, 0x20}},        // song position
      {1s, {0xFF}},                    // system reset
      {1s, {0xF0, 0x7E, 0xF7}},        // a complete short system exclusive
      {2s, {0x80, 0x3C, 0x40}},
  };
  // Running status holds across the two B0 events but restarts after an escape event, so 90 is
  // written again. The system exclusive is F0, then its length 2, then the bytes after F0. 87 40
  // is 960 ticks, from 1 s to 2 s.
  const Bytes want = {0x00, 0xFF, 0x03, 0x03, 'K',  'e',  'y',                //
                      0x00, 0xB0, 0x07, 0x64, 0x00, 0x0A, 0x40,             //
                      0x00, 0x90, 0x3C, 0x64,                               //
                      0x83, 0x60, 0xF7, 0x01, 0xFA,                         //
                      0x00, 0x90, 0x3E, 0x64,                               //
                      0x83, 0x60, 0xF7, 0x03, 0xF2, 0x10, 0x20,             //
                      0x00, 0xF7, 0x01, 0xFF,                               //
                      0x00, 0xF0, 0x02, 0x7E, 0xF7,                         //
                      0x87, 0x40, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(dataOf(deviceTrack("Key", events, 120)), want);
  // With no events the track still carries its name and its end.
  EXPECT_EQ(dataOf(deviceTrack("Quiet", {}, 120)),
            (Bytes{0x00, 0xFF, 0x03, 0x05, 'Q', 'u', 'i', 'e', 't', 0x00, 0xFF, 0x2F, 0x00}));
}

// A stamp earlier than the one before it must not move the events after it:
// each event stays at its own time, in time order.
TEST(Export, EventsStampedOutOfOrderKeepTheirOwnTimes) {
  // The 50 ms event comes out between the first two, 48 ticks (30) in, and the two 200 ms events
  // keep their order of capture.
  const std::vector<model::RecordedEvent> events = {{0ms, {0x90, 0x3C, 0x64}},   {100ms, {0x90, 0x3D, 0x64}},
                                                    {50ms, {0x90, 0x3E, 0x64}},  {200ms, {0x90, 0x3F, 0x64}},
                                                    {200ms, {0x90, 0x40, 0x64}}, {300ms, {0x90, 0x41, 0x64}}};
  // At 120 BPM 100 ms is 96 ticks: 0, 50, 100, 200, 200, 300 ms are ticks
  // 0, 48, 96, 192, 192, 288.
  EXPECT_EQ(dataOf(deviceTrack("", events, 120)),
            (Bytes{0x00, 0xFF, 0x03, 0x00, 0x00, 0x90, 0x3C, 0x64, 0x30, 0x3E, 0x64, 0x30, 0x3D, 0x64,
                   0x60, 0x3F, 0x64, 0x00, 0x40, 0x64, 0x60, 0x41, 0x64, 0x00, 0xFF, 0x2F, 0x00}));
}

// Channel messages and complete system exclusives keep their bytes. Song position, song select,
// tune request, start, continue, stop and reset gain the F7 escape.
TEST(Export, CapturedMessagesInFileForm) {
  const struct {
    midi::Message captured;
    Bytes want;
  } cases[] = {
      {{0x80, 0x3C, 0x40}, {0x80, 0x3C, 0x40}},
      {{0xEF, 0x7F, 0x7F}, {0xEF, 0x7F, 0x7F}},
      {{0xC0, 0x05}, {0xC0, 0x05}},
      {{0xF0, 0x01, 0xF7}, {0xF0, 0x01, 0xF7}},
      {{0xF2, 0x01, 0x02}, {0xF7, 0xF2, 0x01, 0x02}},
      {{0xF3, 0x05}, {0xF7, 0xF3, 0x05}},
      {{0xF6}, {0xF7, 0xF6}},
      {{0xFA}, {0xF7, 0xFA}},
      {{0xFB}, {0xF7, 0xFB}},
      {{0xFC}, {0xF7, 0xFC}},
      {{0xFF}, {0xF7, 0xFF}},
      // Time code, clock and active sensing stay out, and so does what no
      // device sends as a message of its own.
      {{0xF1, 0x23}, {}},
      {{0xF8}, {}},
      {{0xFE}, {}},
      {{0xF7}, {}},
      {{0xF9}, {}},
      {{0x3C, 0x40}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const midi::smf::Message m = fileMessage(c.captured);
    // The first byte labels a failing case, and an empty message is labelled 0.
    EXPECT_EQ(Bytes(m.begin(), m.end()), c.want) << int(c.captured.empty() ? 0 : c.captured[0]);
  }
}

// Expected metronome data at 120 BPM in quarter beats. Each click is a channel-10 note-on at
// velocity 100 with its note-off 30 ticks later. Each click after the first follows 450 ticks (83
// 42) after the previous note-off, 480 after the previous click.
Bytes clicks(std::initializer_list<uint8_t> notes) {
  Bytes out = {0x00, 0xFF, 0x03, 0x09, 'M', 'e', 't', 'r', 'o', 'n', 'o', 'm', 'e'};
  bool first = true;
  for (uint8_t n : notes) {
    out = out + (first ? Bytes{0x00} : Bytes{0x83, 0x42}) + Bytes{0x99, n, 0x64, 0x1E, 0x89, n, 0x00};
    first = false;
  }
  return out + Bytes{0x00, 0xFF, 0x2F, 0x00};
}

TEST(Export, MetronomeTrackClicksEveryBeatAccentingTheFirstOfABar) {
  const struct {
    const char* what;
    int64_t beatsPerBar;
    std::chrono::nanoseconds latest;
    Bytes want;
  } cases[] = {
      {"no events: one click", 4, 0ns, clicks({56})},
      {"3/4 up to 2.9 s", 3, 2900ms, clicks({56, 37, 37, 56, 37, 37})},
      {"no beats per bar: all accents", 0, 1s, clicks({56, 56, 56})},
      {"negative beats per bar", -2, 1s, clicks({56, 56, 56})},
      {"one beat per bar", 1, 500ms, clicks({56, 56})},
  };
  // Accents fall on beats 0, beatsPerBar, 2 × beatsPerBar, and so on. With 0 or fewer beats per
  // bar every beat is accented, and 500 ms at one beat per bar gives two accented clicks.
  for (const auto& c : cases) EXPECT_EQ(dataOf(metronomeTrack(c.beatsPerBar, c.latest, 120, 4)), c.want) << c.what;
}

TEST(Export, SongHasConductorDevicesInOrderThenTheMetronome) {
  // Device C's note at 2.9 s is the take's last event. That puts the end at tick 2784 and gives
  // the 3/4 metronome six beats.
  Recording rec =
      NewRecording({.BPM = 120, .TimeSigNum = 3, .TimeSigDenom = 4, .MetronomeTrack = true}, {"A", "B", "C"});
  // Appended out of device order: the tracks still follow device index A, B, C.
  rec.Append(2, 2900ms, {0x90, 0x3C, 0x64});
  rec.Append(0, 1s, {0x90, 0x3C, 0x64});
  midi::smf::SMF song = buildSMF(rec);
  EXPECT_EQ(song.TimeFormat.Value, 480);
  EXPECT_EQ(song.Format(), 1);
  // On A the note at 1 s is tick 960 (87 40) and is let go 1824 ticks later (8E 20), at 2784, as a
  // note-off of velocity 0. On C the note and its release share tick 2784 (95 60).
  ASSERT_EQ(song.Tracks.size(), 5u);
  // Each note still down is let go at the take's end, its last event (2.9 s).
  EXPECT_EQ(dataOf(song.Tracks[1]), (Bytes{0x00, 0xFF, 0x03, 0x01, 'A', 0x87, 0x40, 0x90, 0x3C, 0x64, 0x8E, 0x20, 0x80,
                                           0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
  EXPECT_EQ(dataOf(song.Tracks[2]), (Bytes{0x00, 0xFF, 0x03, 0x01, 'B', 0x00, 0xFF, 0x2F, 0x00}));
  EXPECT_EQ(dataOf(song.Tracks[3]), (Bytes{0x00, 0xFF, 0x03, 0x01, 'C', 0x95, 0x60, 0x90, 0x3C, 0x64, 0x00, 0x80, 0x3C,
                                           0x00, 0x00, 0xFF, 0x2F, 0x00}));
  EXPECT_EQ(dataOf(song.Tracks[4]), clicks({56, 37, 37, 56, 37, 37}));
  for (const auto& t : song.Tracks) EXPECT_TRUE(t.IsClosed());

  // Without the metronome there is one track fewer, and with no devices only the conductor
  // remains.
  rec.Take.MetronomeTrack = false;
  EXPECT_EQ(buildSMF(rec).Tracks.size(), 4u);
  EXPECT_EQ(buildSMF(NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {})).Tracks.size(), 1u);
}

TEST(Export, TrackWithoutItsDeviceGetsAnEmptyName) {
  Recording rec = NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"A"});
  // A track past the named devices gets the empty name 03 00.
  rec.Tracks.emplace_back();
  const midi::smf::SMF song = buildSMF(rec);
  ASSERT_EQ(song.Tracks.size(), 3u);
  EXPECT_EQ(dataOf(song.Tracks[2]), (Bytes{0x00, 0xFF, 0x03, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
}

TEST(Export, TotalDurationIsTheLatestLastEvent) {
  Recording rec = NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"A", "B", "C"});
  EXPECT_EQ(totalDuration(rec), 0ns);
  // Clock messages count as events here. Device 0's 3 s is the latest last event, and device 2's
  // 2.5 s does not win.
  rec.Append(0, 2s, {0xF8});
  rec.Append(0, 3s, {0xF8});
  rec.Append(2, 2500ms, {0xF8});
  EXPECT_EQ(totalDuration(rec), 3s);
  Recording early = NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"A"});
  // A last event before the start gives 0 rather than a negative end.
  early.Append(0, -1s, {0xF8});
  EXPECT_EQ(totalDuration(early), 0ns);
}

// The clicks went on to Stop, played to or not.
TEST(Export, MetronomeTrackCoversTheTakeToItsStop) {
  Recording rec = NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4, .MetronomeTrack = true}, {"A"});
  // The end is the later of Length and the last event. 4.1 s at 120 is 8.2 beats, so 9 clicks
  // accented at beats 0, 4 and 8. A note at 5 s then moves the end to 5 s.
  rec.Length = 4100ms;
  EXPECT_EQ(totalDuration(rec), 4100ms);
  const midi::smf::SMF song = buildSMF(rec);
  ASSERT_EQ(song.Tracks.size(), 3u);
  // Beats 0 to 8 of the 4.1 s.
  EXPECT_EQ(dataOf(song.Tracks[2]), clicks({56, 37, 37, 37, 56, 37, 37, 37, 56}));

  rec.Append(0, 5s, {0x90, 0x3C, 0x64});
  EXPECT_EQ(totalDuration(rec), 5s);
}

// The events of a device track after its name, as "tick: bytes" lines.
std::string played(const midi::smf::Track& t) {
  std::string out;
  // DecodeTrack gives absolute ticks; meta events such as the name and the end-of-track are left
  // out of the text.
  for (const auto& e : midi::smf::testing::DecodeTrack(t.Data())) {
    if (e.Bytes.empty() || e.Bytes[0] == 0xFF) continue;  // meta
    out += std::to_string(e.Tick) + ":";
    for (uint8_t b : e.Bytes) {
      char hex[4];
      // Four bytes hold a space, two hex digits and the terminator.
      std::snprintf(hex, sizeof hex, " %02X", b);
      out += hex;
    }
    out += "\n";
  }
  return out;
}

// A take ended (Stop, a signal, a crash) while notes or holding pedals were
// down: its file lets go of each at the take's end, and of nothing else.
TEST(Export, WhatATakeLeavesDownIsLetGoAtItsEnd) {
  struct Stamped {
    std::chrono::nanoseconds at;
    Bytes bytes;
  };
  const struct {
    const char* what;
    std::chrono::nanoseconds length;  // 0: not known, as for a recovered take
    std::vector<Stamped> events;
    std::string want;
  } cases[] = {
      {"a note down at Stop ends at Stop", 2s, {{0s, {0x90, 0x3C, 0x64}}}, "0: 90 3C 64\n1920: 80 3C 00\n"},
      {"sustain, sostenuto and soft are lifted at Stop",
       1s,
       {{0s, {0xB0, 64, 0x7F}}, {0s, {0xB0, 66, 0x40}}, {0s, {0xB0, 67, 0x7F}}},
       "0: B0 40 7F\n0: B0 42 40\n0: B0 43 7F\n960: B0 40 00\n960: B0 42 00\n960: B0 43 00\n"},
      {"a pedal below half way and other controllers hold nothing",
       1s,
       {{0s, {0xB0, 64, 0x3F}}, {0s, {0xB0, 65, 0x7F}}, {0s, {0xB0, 7, 0x7F}}},
       "0: B0 40 3F\n0: B0 41 7F\n0: B0 07 7F\n"},
      {"notes let go by a note-off or a note-on of velocity 0 are not let go again",
       1s,
       {{0s, {0x90, 0x3C, 0x64}},
        {250ms, {0x80, 0x3C, 0x40}},
        {250ms, {0x90, 0x3E, 0x64}},
        {500ms, {0x90, 0x3E, 0x00}}},
       "0: 90 3C 64\n240: 80 3C 40\n240: 90 3E 64\n480: 90 3E 00\n"},
      {"all notes off ends the channel's notes, not its pedal",
       1s,
       {{0s, {0x90, 0x3C, 0x64}}, {0s, {0xB0, 64, 0x7F}}, {500ms, {0xB0, 123, 0x00}}},
       "0: 90 3C 64\n0: B0 40 7F\n480: B0 7B 00\n960: B0 40 00\n"},
      {"each channel lets go of its own, channel by channel",
       1s,
       {{0s, {0x91, 0x3C, 0x64}}, {0s, {0x90, 0x3E, 0x64}}, {0s, {0xB1, 64, 0x7F}}},
       "0: 91 3C 64\n0: 90 3E 64\n0: B1 40 7F\n960: 80 3E 00\n960: 81 3C 00\n960: B1 40 00\n"},
      {"a take whose stop is not known lets go at its last event",
       0s,
       {{0s, {0x90, 0x3C, 0x64}}, {1s, {0x90, 0x3E, 0x64}}, {1500ms, {0x80, 0x3E, 0x40}}},
       "0: 90 3C 64\n960: 90 3E 64\n1440: 80 3E 40\n1440: 80 3C 00\n"},
  };
  // A note is down after a nonzero note-on until a note-off, a velocity-0 note-on or all-notes-off
  // (123) on its channel. A pedal of 64, 66 or 67 is down at value 64 or more. Releases go channel
  // by channel, notes before pedals, as note-offs and controller values of 0. At 120 BPM, 2 s is
  // tick 1920.
  for (const auto& c : cases) {
    Recording rec = NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"A", "B"});
    rec.Length = c.length;
    for (const Stamped& e : c.events) rec.Append(0, e.at, midi::Message(std::span<const uint8_t>(e.bytes)));
    // Device 1 plays and lets go of a note at 0, so it must gain nothing at the end.
    rec.Append(1, 0s, {0x90, 0x40, 0x64});
    rec.Append(1, 0s, {0x80, 0x40, 0x40});
    const midi::smf::SMF song = buildSMF(rec);
    ASSERT_EQ(song.Tracks.size(), 3u);
    EXPECT_EQ(played(song.Tracks[1]), c.want) << c.what;
    EXPECT_EQ(played(song.Tracks[2]), "0: 90 40 64\n0: 80 40 40\n") << c.what << ": a device with nothing down";
    // The take itself is only read.
    EXPECT_EQ(rec.Tracks[0].size(), c.events.size()) << c.what;
  }
}

}  // namespace
}  // namespace veltro::smfexport
