/*
 * Tests the Standard MIDI File encoder end to end. Helpers build the expected file byte by byte,
 * as a header, track chunks and an end-of-track event. Songs are made from lists of timed
 * messages, encoded with SMF::Encode and compared whole. The cases cover VLQ encoding, the
 * meta-event builders and their clamping, track closing, header fields, running status,
 * system-exclusive and escape framing, carried deltas, and a large track.
 */
#include "midi/smf/smf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace midi::smf {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the message bytes into a vector so that gtest can compare and print them.
Bytes bytesOf(const Message& m) { return {m.begin(), m.end()}; }

// Concatenates byte vectors, so an expected file reads as header + chunk + chunk.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The 14-byte header chunk: "MThd", the length 6, then format, track count and division, each
// big-endian; the division defaults to 480, as songOf does.
Bytes header(uint16_t format, uint16_t tracks, uint16_t division = 480) {
  return {'M',
          'T',
          'h',
          'd',
          0,
          0,
          0,
          6,
          uint8_t(format >> 8),
          uint8_t(format),
          uint8_t(tracks >> 8),
          uint8_t(tracks),
          uint8_t(division >> 8),
          uint8_t(division)};
}

// A track chunk: "MTrk", the 32-bit big-endian size of data, then the data itself.
Bytes chunk(const Bytes& data) {
  const auto n = static_cast<uint32_t>(data.size());
  return Bytes{'M', 'T', 'r', 'k', uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)} + data;
}

// The end-of-track event at delta 0, which is what the encoder appends to a track left open.
const Bytes kEot = {0x00, 0xFF, 0x2F, 0x00};

struct Timed {
  uint32_t delta;
  Message message;
};

// Adds each event on its own, so every message keeps its own delta; extra messages passed to one
// Add call would all get delta 0.
Track trackOf(const std::vector<Timed>& events, bool runningStatus = true) {
  Track t(runningStatus);
  for (const Timed& e : events) t.Add(e.delta, e.message);
  return t;
}

// The status from Add is dropped because an unclosed track is still appended, and the encoder
// closes it when writing.
SMF songOf(std::vector<Track> tracks, uint16_t ticks = 480) {
  SMF s;
  s.TimeFormat = {ticks};
  for (Track& t : tracks) (void)s.Add(std::move(t));
  return s;
}

// On failure this prints the error text and returns an empty vector, so the comparison that
// follows fails instead of the test crashing.
Bytes written(const SMF& s) {
  const veltro::Result<Bytes> file = s.Encode();
  EXPECT_TRUE(file.has_value()) << file.error().Text();
  return file.value_or(Bytes{});
}

// The data of the only track chunk of a one-track song.
Bytes trackData(const std::vector<Timed>& events, bool runningStatus = true) {
  // The header takes 14 bytes and the chunk head 8, so the data of the only track starts at byte
  // 22.
  const SMF s = songOf({trackOf(events, runningStatus)});
  const Bytes out = written(s);
  EXPECT_GE(out.size(), 22u);
  return Bytes(out.begin() + 22, out.end());
}

// Each pair of cases sits on a length boundary: 127 and 128, 16383 and 16384, 2097151 and 2097152,
// 2^28-1 and 2^28. For example, 480 = 3*128 + 96 encodes as 0x83 (3 with bit 7 set) and then 0x60.
TEST(Vlq, EncodesSevenBitGroupsMostSignificantFirst) {
  const struct {
    uint32_t value;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {450, {0x83, 0x42}},
      {480, {0x83, 0x60}},
      {8192, {0xC0, 0x00}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x81, 0x80, 0x00}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x81, 0x80, 0x80, 0x00}},
      {(1u << 28) - 1, {0xFF, 0xFF, 0xFF, 0x7F}},
      {1u << 28, {0x81, 0x80, 0x80, 0x80, 0x00}},
      {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) EXPECT_EQ(bytesOf(VlqEncode(c.value)), c.want) << c.value;
}

// An empty meta of type 2F is exactly the end-of-track message. A 200-byte name has the length VLQ
// 0x81 0x48, since 200 = 128 + 72. Tempo 120 gives 60000000/120 = 500000 = 0x07A120. Tempo 70
// gives 857142.86, which rounds up to 857143 = 0x0D1437.
TEST(MetaBuilders, BuildTheirEvents) {
  const std::string longName(200, 'x');
  const struct {
    const char* what;
    Message got;
    Bytes want;
  } cases[] = {
      {"end of track", EndOfTrack(), {0xFF, 0x2F, 0x00}},
      {"empty meta", metaMessage(0x2F, {}), {0xFF, 0x2F, 0x00}},
      {"name", MetaTrackSequenceName("Metronome"), {0xFF, 0x03, 0x09, 'M', 'e', 't', 'r', 'o', 'n', 'o', 'm', 'e'}},
      {"empty name", MetaTrackSequenceName(""), {0xFF, 0x03, 0x00}},
      {"long name", MetaTrackSequenceName(longName),
       Bytes{0xFF, 0x03, 0x81, 0x48} + Bytes(longName.begin(), longName.end())},
      {"tempo 120", MetaTempo(120), {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}},
      {"tempo 70 rounds up", MetaTempo(70), {0xFF, 0x51, 0x03, 0x0D, 0x14, 0x37}},
      {"tempo 140 rounds down", MetaTempo(140), {0xFF, 0x51, 0x03, 0x06, 0x8A, 0x1B}},
      {"tempo 400", MetaTempo(400), {0xFF, 0x51, 0x03, 0x02, 0x49, 0xF0}},
      {"tempo 20", MetaTempo(20), {0xFF, 0x51, 0x03, 0x2D, 0xC6, 0xC0}},
      {"tempo 96 is exact", MetaTempo(96), {0xFF, 0x51, 0x03, 0x09, 0x89, 0x68}},
      {"4/4", MetaMeter(4, 4), {0xFF, 0x58, 0x04, 0x04, 0x02, 0x08, 0x08}},
      {"6/8", MetaMeter(6, 8), {0xFF, 0x58, 0x04, 0x06, 0x03, 0x08, 0x08}},
      {"meter x/0 as x/1", MetaMeter(5, 0), {0xFF, 0x58, 0x04, 0x05, 0x00, 0x08, 0x08}},
      {"time sig keeps clocks", MetaTimeSig(3, 4, 24, 8), {0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08}},
      {"time sig zeros become 8", MetaTimeSig(7, 16, 0, 0), {0xFF, 0x58, 0x04, 0x07, 0x04, 0x08, 0x08}},
  };
  for (const auto& c : cases) EXPECT_EQ(bytesOf(c.got), c.want) << c.what;
}

// At 3.5 bpm the result is 17,142,857 microseconds, above 0xFFFFFF = 16,777,215, so the slowest
// tempo is written. At 60e6 bpm the result is exactly 1, and at 1e9 it rounds to 0, which is
// raised to 1. NaN fails the bpm > 0 test and stays at the slowest.
TEST(MetaBuilders, TempoOutsideThreeBytesTakesTheNearestThatFits) {
  const double inf = std::numeric_limits<double>::infinity();
  const Bytes slowest = {0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF};
  const Bytes fastest = {0xFF, 0x51, 0x03, 0x00, 0x00, 0x01};
  const struct {
    double bpm;
    Bytes want;
  } cases[] = {
      {0, slowest},
      {-120, slowest},
      {-inf, slowest},
      {std::nan(""), slowest},
      {1, slowest},
      {3.5, slowest},
      {3.6, {0xFF, 0x51, 0x03, 0xFE, 0x50, 0x2B}},  // 16,666,667 still fits
      {1e-300, slowest},
      {60e6, fastest},
      {1e9, fastest},
      {inf, fastest},
  };
  for (const auto& c : cases) EXPECT_EQ(bytesOf(MetaTempo(c.bpm)), c.want) << c.bpm;
}

// Traced through the halving loop, 12 goes 12, 6, 3, 1: three halvings plus one gives 4. 255 takes
// seven halvings down to 1 and gives 8.
TEST(MetaBuilders, DenominatorPowerOfTwo) {
  const std::pair<uint8_t, uint8_t> cases[] = {{0, 0}, {1, 0}, {2, 1},  {3, 2},  {4, 2},  {5, 2},  {6, 3},   {7, 3},
                                               {8, 3}, {9, 3}, {12, 4}, {16, 4}, {32, 5}, {64, 6}, {128, 7}, {255, 8}};
  for (const auto& [d, want] : cases) EXPECT_EQ(dec2binDenom(d), want) << int(d);
}

// The first message takes delta 10 (0x0A). The next two take delta 0 and lose their repeated 0x90
// to running status. Close(5) writes 05 FF 2F 00. The second Close and the later Add change
// nothing.
TEST(TrackBuilding, AddsOneEventPerMessageAndStopsAtTheEndOfTrack) {
  Track t;
  EXPECT_FALSE(t.IsClosed());
  t.Add(10, Message{0x90, 0x3C, 0x64}, Message{0x90, 0x40, 0x64}, midi::Message{0x90, 0x43, 0x64});
  EXPECT_FALSE(t.IsClosed());
  t.Close(5);
  t.Close(7);
  t.Add(3, Message{0x80, 0x3C, 0x40});
  EXPECT_TRUE(t.IsClosed());
  EXPECT_EQ(Bytes(t.Data().begin(), t.Data().end()),
            (Bytes{0x0A, 0x90, 0x3C, 0x64, 0x00, 0x40, 0x64, 0x00, 0x43, 0x64, 0x05, 0xFF, 0x2F, 0x00}));

  Track openEnded;
  // Four bytes starting FF 2F are written whole as some other meta event.
  openEnded.Add(0, Message{0xFF, 0x2F, 0x00, 0x00});
  EXPECT_FALSE(openEnded.IsClosed()) << "only the exact three bytes close a track";
}

// The format moves from 0 to 1 once a second track is in. The unclosed track is named by its
// position, 2, and is still kept.
TEST(SongBuilding, SecondTrackMakesFormatOneAndUnclosedTracksAreReportedButKept) {
  SMF s;
  EXPECT_EQ(s.Format(), 0);
  Track closed;
  closed.Close(0);
  EXPECT_TRUE(s.Add(closed).has_value());
  EXPECT_EQ(s.Format(), 0);
  const veltro::Status st = s.Add(Track{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "error: track 2 was not closed");
  EXPECT_EQ(s.Tracks.size(), 2u);
  EXPECT_EQ(s.Format(), 1);
}

// Default tracks are empty and open, so each chunk holds only the end of track that the encoder
// adds. Division 0 is written as 960, and 0x8000 and 0xFFFF are written as 0x7FFF.
TEST(SongWriting, HeaderCarriesFormatTrackCountAndDivision) {
  const struct {
    std::size_t tracks;
    uint16_t ticks;
    Bytes wantHeader;
  } cases[] = {
      {1, 480, header(0, 1, 480)},       {2, 480, header(1, 2, 480)},       {3, 96, header(1, 3, 96)},
      {1, 0, header(0, 1, 960)},         {1, 0x7FFF, header(0, 1, 0x7FFF)}, {1, 0x8000, header(0, 1, 0x7FFF)},
      {1, 0xFFFF, header(0, 1, 0x7FFF)},
  };
  for (const auto& c : cases) {
    SMF s = songOf(std::vector<Track>(c.tracks), c.ticks);
    Bytes want = c.wantHeader;
    for (std::size_t i = 0; i < c.tracks; ++i) want = want + chunk(kEot);
    EXPECT_EQ(written(s), want) << c.tracks << " tracks at " << c.ticks;
  }
}

// The open track gains an end of track at delta 0. The closed one keeps its own at delta 7 and
// gets no second one.
TEST(SongWriting, AnOpenTrackIsClosedInTheFileAndAClosedOneOnlyOnce) {
  Track open = trackOf({{0, {0x90, 0x3C, 0x64}}});
  Track closed = trackOf({{0, {0x90, 0x3C, 0x64}}});
  closed.Close(7);
  EXPECT_EQ(written(songOf({open, closed})), header(1, 2) + chunk({0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x2F, 0x00}) +
                                                 chunk({0x00, 0x90, 0x3C, 0x64, 0x07, 0xFF, 0x2F, 0x00}));
}

// A delta of 16384 needs three VLQ bytes: 81 80 00. Running status drops a status byte only when
// it equals the previous event's, so 0x80 after 0x90 is written. For sysex the count covers the
// bytes after F0, F7 included: 7E 7F 09 01 F7 gives 5.
TEST(SongWriting, EventEncodingAndRunningStatus) {
  const Message noteOn{0x90, 0x3C, 0x64};
  const struct {
    const char* what;
    std::vector<Timed> events;
    Bytes want;
  } cases[] = {
      {"deltas take their VLQ",
       {{0, noteOn}, {480, {0x90, 0x3E, 0x64}}, {16384, {0x80, 0x3E, 0x40}}},
       {0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x3E, 0x64, 0x81, 0x80, 0x00, 0x80, 0x3E, 0x40}},
      {"repeated status is dropped, a new one written",
       {{0, noteOn}, {0, {0x90, 0x3E, 0x64}}, {0, {0x80, 0x3C, 0x40}}, {0, {0x80, 0x3E, 0x40}}},
       {0x00, 0x90, 0x3C, 0x64, 0x00, 0x3E, 0x64, 0x00, 0x80, 0x3C, 0x40, 0x00, 0x3E, 0x40}},
      {"two-byte channel messages",
       {{0, {0xC3, 0x05}}, {1, {0xC3, 0x06}}, {1, {0xD3, 0x40}}},
       {0x00, 0xC3, 0x05, 0x01, 0x06, 0x01, 0xD3, 0x40}},
      {"a meta event clears it",
       {{0, noteOn}, {0, MetaTempo(120)}, {0, {0x90, 0x3E, 0x64}}},
       {0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 0x3E, 0x64}},
      {"system exclusive: F0, count, the rest; clears it",
       {{0, noteOn}, {0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}, {0, noteOn}},
       {0x00, 0x90, 0x3C, 0x64, 0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x00, 0x90, 0x3C, 0x64}},
      {"escape event: F7, count, the bytes; clears it",
       {{0, noteOn}, {3, {0xF7, 0xFF}}, {0, {0xF7, 0xF2, 0x10, 0x20}}, {0, noteOn}},
       {0x00, 0x90, 0x3C, 0x64, 0x03, 0xF7, 0x01, 0xFF, 0x00, 0xF7, 0x03, 0xF2, 0x10, 0x20, 0x00, 0x90, 0x3C, 0x64}},
      {"a dump split in two: F0 and the first part, F7 and the rest; each clears it",
       {{0, noteOn}, {0, {0xF0, 0x43, 0x12}}, {0, noteOn}, {5, {0xF7, 0x00, 0x01, 0xF7}}, {0, noteOn}},
       {0x00, 0x90, 0x3C, 0x64, 0x00, 0xF0, 0x02, 0x43, 0x12, 0x00, 0x90, 0x3C,
        0x64, 0x05, 0xF7, 0x03, 0x00, 0x01, 0xF7, 0x00, 0x90, 0x3C, 0x64}},
      {"real-time written whole; clears it",
       {{0, noteOn}, {10, {0xFA}}, {0, noteOn}},
       {0x00, 0x90, 0x3C, 0x64, 0x0A, 0xFA, 0x00, 0x90, 0x3C, 0x64}},
      {"system common written whole; clears it",
       {{0, noteOn}, {0, {0xF3, 0x01}}, {0, noteOn}},
       {0x00, 0x90, 0x3C, 0x64, 0x00, 0xF3, 0x01, 0x00, 0x90, 0x3C, 0x64}},
      {"a data byte first is written whole; clears it",
       {{0, noteOn}, {0, {0x3C, 0x64}}, {0, noteOn}},
       {0x00, 0x90, 0x3C, 0x64, 0x00, 0x3C, 0x64, 0x00, 0x90, 0x3C, 0x64}},
      {"an empty message is skipped and its delta carried",
       {{5, noteOn}, {7, Message{}}, {0, Message{}}, {2, {0x90, 0x3E, 0x64}}},
       {0x05, 0x90, 0x3C, 0x64, 0x09, 0x3E, 0x64}},
      {"a carried delta that overflows 32 bits saturates",
       {{0xFFFFFFF0, Message{}}, {0x20, noteOn}},
       {0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 0x3C, 0x64}},
  };
  // The empty-message case carries 7 + 0 + 2 into the next event's delta, giving 9, and its 0x90
  // is still dropped because skipped messages leave the run alone. In the overflow case,
  // 0xFFFFFFF0 + 0x20 passes 32 bits and saturates to 0xFFFFFFFF, which encodes as 8F FF FF FF 7F.
  for (const auto& c : cases) EXPECT_EQ(trackData(c.events), c.want + kEot) << c.what;
}

TEST(SongWriting, AnEmptyLastMessageGivesItsDeltaToTheEndOfTrack) {
  // The carried delta 4 moves onto the end-of-track event added at delta 0, giving 04 FF 2F 00.
  EXPECT_EQ(trackData({{4, Message{}}}), (Bytes{0x04, 0xFF, 0x2F, 0x00}));
}

TEST(SongWriting, WithoutRunningStatusEveryMessageIsWhole) {
  // With running status off, the second 0x90 is written even though it repeats the first.
  EXPECT_EQ(trackData({{0, {0x90, 0x3C, 0x64}}, {0, {0x90, 0x3E, 0x64}}}, false),
            (Bytes{0x00, 0x90, 0x3C, 0x64, 0x00, 0x90, 0x3E, 0x64} + kEot));
}

TEST(SongWriting, EveryTrackStartsWithoutRunningStatus) {
  // Each track keeps its own run, and the end of track clears it. So the second track's first 0x90
  // is written even though the first track's last note used 0x90.
  SMF s = songOf({trackOf({{0, {0x90, 0x3C, 0x64}}}), trackOf({{0, {0x90, 0x3E, 0x64}}})});
  EXPECT_EQ(written(s),
            header(1, 2) + chunk(Bytes{0x00, 0x90, 0x3C, 0x64} + kEot) + chunk(Bytes{0x00, 0x90, 0x3E, 0x64} + kEot));
}

// 200 data bytes plus the final F7 give a count of 201 = 128 + 73, so the count VLQ is 81 49. Then
// come 100000 note-ons at delta 1. Only the first keeps its 0x90, since the sysex ended the run.
// The track data grows to about 300 KB, past any 16-bit length.
TEST(SongWriting, LongMessagesAndBigTracks) {
  Bytes sysex = {0xF0};
  for (int i = 0; i < 200; ++i) sysex.push_back(static_cast<uint8_t>(i & 0x7F));
  sysex.push_back(0xF7);
  Track t;
  t.Add(0, Message{std::span<const uint8_t>(sysex)});
  Bytes want = Bytes{0x00, 0xF0, 0x81, 0x49} + Bytes(sysex.begin() + 1, sysex.end());
  for (int i = 0; i < 100000; ++i) {
    t.Add(1, Message{0x90, uint8_t(i & 0x7F), 0x40});
    want.push_back(0x01);
    if (i == 0) want.push_back(0x90);
    want.push_back(uint8_t(i & 0x7F));
    want.push_back(0x40);
  }
  SMF s = songOf({t});
  EXPECT_EQ(written(s), header(0, 1) + chunk(want + kEot));
}

// A default SMF has no tracks, so Encode refuses before writing anything.
TEST(SongWriting, ASongWithoutTracksHasNoFile) {
  const veltro::Result<Bytes> file = SMF{}.Encode();
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "no track added");
}

}  // namespace
}  // namespace midi::smf
