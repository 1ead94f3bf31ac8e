/*
 * Feeds byte streams to a Reader, mostly through Normaliser as a listener receives them, and
 * compares what comes out with what each stream should give. Table cases run fed whole and byte by
 * byte, and system-exclusive cases also run in pieces of two and three. Separate tests trace the
 * time stamps, their wrap-around, Reset, the size limit and Gap. A seeded random test checks that
 * any stream, chunked any way, gives only well-formed messages, and the same ones as when it is
 * fed whole.
 */
#include "midi/drivers/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "midi/drivers/normalise.hpp"

namespace midi::drivers {
namespace {

using Bytes = std::vector<uint8_t>;

// What a listener of ListenTo receives: the Reader behind the normaliser.
struct Listener {
  std::vector<Bytes> got;
  std::vector<int32_t> stamps;
  // The lambda captures this, so a copy of a Listener would still fill the vectors of the one it
  // was copied from; each helper reads got from the Listener it built.
  Reader reader{Normaliser([this](Message m, int32_t ts) {
    got.emplace_back(m.begin(), m.end());
    stamps.push_back(ts);
  })};
};

std::vector<Bytes> feedWhole(const Bytes& in) {
  Listener l;
  l.reader.EachMessage(0, in);
  return l.got;
}

// One call per byte, so every multi-byte message is completed across calls from the Reader's held
// state.
std::vector<Bytes> feedByteByByte(const Bytes& in) {
  Listener l;
  for (uint8_t b : in) l.reader.EachMessage(0, std::span<const uint8_t>(&b, 1));
  return l.got;
}

struct Case {
  std::string name;
  Bytes in;
  std::vector<Bytes> out;
};

// Fed with HandleSysex unset, so every system-exclusive message is skipped, complete or not.
const std::vector<Case> kCases = {
    {"every delivered kind",
     {0x80, 0x3C, 0x40, 0x91, 0x3C, 0x64, 0xA2, 0x3C, 0x10, 0xB3, 0x07, 0x64, 0xC4, 0x05, 0xD5, 0x20,
      0xE6, 0x00, 0x40, 0xF2, 0x10, 0x20, 0xF3, 0x05, 0xF6, 0xFA, 0xFB, 0xFC, 0xF9, 0xFD, 0xFF},
     {{0x80, 0x3C, 0x40},
      {0x91, 0x3C, 0x64},
      {0xA2, 0x3C, 0x10},
      {0xB3, 0x07, 0x64},
      {0xC4, 0x05},
      {0xD5, 0x20},
      {0xE6, 0x00, 0x40},
      {0xF2, 0x10, 0x20},
      {0xF3, 0x05},
      {0xF6},
      {0xFA},
      {0xFB},
      {0xFC},
      {0xF9},
      {0xFD},
      {0xFF}}},
    {"note on with velocity 0 stays a note on", {0x9F, 0x3C, 0x00}, {{0x9F, 0x3C, 0x00}}},
    {"running status completes data bytes without a status",
     {0x90, 0x3C, 0x64, 0x3E, 0x64, 0x40, 0x00},
     {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}, {0x90, 0x40, 0x00}}},
    {"running status with one data byte", {0xC0, 0x05, 0x06, 0x07}, {{0xC0, 0x05}, {0xC0, 0x06}, {0xC0, 0x07}}},
    {"data bytes without running status are ignored", {0x3C, 0x64, 0x90, 0x3C, 0x64}, {{0x90, 0x3C, 0x64}}},
    {"undefined 0xF4 and its data bytes are dropped", {0xF4, 0x01, 0x02, 0x90, 0x3C, 0x64}, {{0x90, 0x3C, 0x64}}},
    {"undefined 0xF5 and its data bytes are dropped", {0xF5, 0x7F, 0xB0, 0x07, 0x64}, {{0xB0, 0x07, 0x64}}},
    {"real-time inside a message is delivered at once and the message completes",
     {0x90, 0xF8, 0x3C, 0xFA, 0x64},
     {{0xF8}, {0xFA}, {0x90, 0x3C, 0x64}}},
    {"real-time keeps the running status",
     {0x90, 0x3C, 0x64, 0xFE, 0x3E, 0x64},
     {{0x90, 0x3C, 0x64}, {0xFE}, {0x90, 0x3E, 0x64}}},
    {"system common ends the running status", {0x90, 0x3C, 0x64, 0xF6, 0x3E, 0x64}, {{0x90, 0x3C, 0x64}, {0xF6}}},
    {"sysex is skipped whole", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xB0, 0x07, 0x64}, {{0xB0, 0x07, 0x64}}},
    {"sysex ends the running status", {0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7, 0x3E, 0x64}, {{0x90, 0x3C, 0x64}}},
    {"sysex without its end is ended by the next status", {0xF0, 0x01, 0x02, 0xC0, 0x05}, {{0xC0, 0x05}}},
    {"real-time inside sysex still arrives", {0xF0, 0x01, 0xF8, 0x02, 0xF7}, {{0xF8}}},
    {"0xF0 inside sysex starts it again", {0xF0, 0x01, 0xF0, 0x02, 0xF7, 0x90, 0x3C, 0x64}, {{0x90, 0x3C, 0x64}}},
    {"a lone 0xF7 is dropped", {0xF7, 0x90, 0x3C, 0x64, 0xF7}, {{0x90, 0x3C, 0x64}}},
    {"0xF7 after 0xF4 is dropped too", {0xF4, 0x01, 0xF7, 0xC0, 0x01}, {{0xC0, 0x01}}},
    {"sysex without its end leaves every later note whole",
     {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00, 0x90, 0x3E, 0x64, 0x3E, 0x00},
     {{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x00}, {0x90, 0x3E, 0x64}, {0x90, 0x3E, 0x00}}},
    {"sysex without its end is ended by system common, which counts",
     {0xF0, 0x01, 0xF2, 0x10, 0x20, 0xF0, 0x02, 0xF6},
     {{0xF2, 0x10, 0x20}, {0xF6}}},
    {"a message cut short by a status byte is dropped", {0x90, 0x3C, 0x80, 0x3C, 0x00}, {{0x80, 0x3C, 0x00}}},
    {"a lone running-status data byte is dropped by the next status",
     {0x9F, 0x7F, 0x0F, 0x40, 0x9F, 0x7F, 0x0F},
     {{0x9F, 0x7F, 0x0F}, {0x9F, 0x7F, 0x0F}}},
    {"song position cut short by a note is dropped, the note kept",
     {0xF2, 0x01, 0x90, 0x40, 0x64},
     {{0x90, 0x40, 0x64}}},
    {"time code and song select cut short are dropped",
     {0xF1, 0x90, 0x3C, 0x64, 0xF3, 0xB0, 0x07, 0x64},
     {{0x90, 0x3C, 0x64}, {0xB0, 0x07, 0x64}}},
    {"program change without its data byte is dropped", {0xC0, 0xC1, 0x05}, {{0xC1, 0x05}}},
    {"running status holds after a dropped message",
     {0x90, 0x3C, 0x80, 0x3C, 0x00, 0x3E, 0x00},
     {{0x80, 0x3C, 0x00}, {0x80, 0x3E, 0x00}}},
    {"a cut-short message with real-time inside is still dropped",
     {0x90, 0x3C, 0xF8, 0xB0, 0x07, 0x64},
     {{0xF8}, {0xB0, 0x07, 0x64}}},
    {"time code quarter frame when the driver lets it through", {0xF1, 0x21}, {{0xF1, 0x21}}},
    {"pitch bend extremes", {0xE0, 0x00, 0x00, 0xEF, 0x7F, 0x7F}, {{0xE0, 0x00, 0x00}, {0xEF, 0x7F, 0x7F}}},
    {"an incomplete message at the end delivers nothing", {0x90, 0x3C}, {}},
};

TEST(Reader, ReassemblesEveryCaseFedWholeAndByteByByte) {
  for (const Case& c : kCases) {
    EXPECT_EQ(feedWhole(c.in), c.out) << c.name;
    EXPECT_EQ(feedByteByByte(c.in), c.out) << c.name << " (byte by byte)";
  }
}

TEST(Reader, StampsEachMessageWithTheSumOfTheDeltas) {
  Listener l;
  const Bytes note{0x90, 0x3C, 0x64};
  l.reader.EachMessage(0, note);
  l.reader.EachMessage(5, note);
  l.reader.EachMessage(-2, note);
  // The running time is 0, 5 and 3 after the first three calls and 1003 after this one; the held
  // 0x3C waits, and the 0x00 of the next call completes the note at 1003 + 7 = 1010.
  l.reader.EachMessage(1000, Bytes{0x90, 0x3C});  // completes in the next call, at its time
  l.reader.EachMessage(7, Bytes{0x00});
  EXPECT_EQ(l.stamps, (std::vector<int32_t>{0, 5, 3, 1010}));
}

TEST(Reader, RunningTimeWrapsInsteadOfOverflowing) {
  Listener l;
  // The addition is done unsigned: 0x7FFFFFFF + 1 = 0x80000000, which read back as int32_t is the
  // minimum.
  l.reader.EachMessage(std::numeric_limits<int32_t>::max(), Bytes{0xFA});
  l.reader.EachMessage(1, Bytes{0xFB});
  EXPECT_EQ(l.stamps, (std::vector<int32_t>{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}));
}

TEST(Reader, ResetForgetsTimeHeldByteAndRunningStatus) {
  Listener l;
  // 0x3E is held as the first data byte of a running-status note; without Reset the next 0x64
  // would complete 0x90 0x3E 0x64, but afterwards there is no running status, so the three data
  // bytes are skipped and the control change is stamped 0 + 2 = 2.
  l.reader.EachMessage(40, Bytes{0x90, 0x3C, 0x64, 0x3E});
  l.reader.Reset();
  l.reader.EachMessage(0, Bytes{0x64, 0x3C, 0x64});  // no running status any more
  l.reader.EachMessage(2, Bytes{0xB0, 0x07, 0x64});
  EXPECT_EQ(l.got, (std::vector<Bytes>{{0x90, 0x3C, 0x64}, {0xB0, 0x07, 0x64}}));
  EXPECT_EQ(l.stamps, (std::vector<int32_t>{40, 2}));
}

// 0xF0, 0xF4 and 0xF5 fall through to the last line and get 3; the random test checks separately
// that the bare Reader delivers none of them.
std::size_t lengthOf(uint8_t status) {
  if (status >= 0xF8 || status == 0xF6 || status == 0xF7) return 1;
  if (status == 0xF1 || status == 0xF3) return 2;
  if (status == 0xF2) return 3;
  const uint8_t kind = status >> 4;
  return kind == 0xC || kind == 0xD ? 2 : 3;
}

// Random streams, biased towards status bytes so that every state is reached,
// split into random chunks: the reader never delivers an empty or malformed
// message nor one holding a status byte as data, and chunking never changes
// what it delivers.
// The same listener collecting system exclusive.
struct SysExListener : Listener {
  std::vector<std::string> errors;
  // HandleSysex set, a limit of max bytes, and every OnErr text collected, so that tests can check
  // what arrives and what was reported dropped.
  explicit SysExListener(std::size_t max = Reader::kDefaultMaxSysEx) {
    reader.HandleSysex = true;
    reader.MaxSysEx = max;
    reader.OnErr = [this](const std::string& text) { errors.push_back(text); };
  }
};

// A sysex of exactly size bytes, 0xF0 and 0xF7 included, as MaxSysEx counts them; the data bytes
// (i * 7 + seed) & 0x7F stay below 0x80 and shift with the seed.
Bytes dump(std::size_t size, uint8_t seed) {
  Bytes d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>((i * 7 + seed) & 0x7F);
  d.front() = 0xF0;
  d.back() = 0xF7;
  return d;
}

// None of these exceeds the default limit or loses bytes, so none may reach OnErr, not even an
// unterminated sysex cut short by a status byte.
const std::vector<Case> kSysExCases = {
    {"a whole sysex is one message", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}},
    {"the shortest sysex", {0xF0, 0xF7}, {{0xF0, 0xF7}}},
    {"real-time inside comes first, as its own message",
     {0xF0, 0x01, 0xF8, 0x02, 0xFE, 0x03, 0xF7, 0x90, 0x3C, 0x64},
     {{0xF8}, {0xFE}, {0xF0, 0x01, 0x02, 0x03, 0xF7}, {0x90, 0x3C, 0x64}}},
    {"unterminated sysex is dropped at the next status, which counts",
     {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64, 0xF0, 0x03, 0xF6},
     {{0x90, 0x3C, 0x64}, {0xF6}}},
    {"0xF0 inside sysex drops the first and starts again", {0xF0, 0x01, 0xF0, 0x02, 0xF7}, {{0xF0, 0x02, 0xF7}}},
    {"sysex between notes ends the running status",
     {0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7, 0x3E, 0x64, 0x90, 0x3E, 0x64},
     {{0x90, 0x3C, 0x64}, {0xF0, 0x01, 0xF7}, {0x90, 0x3E, 0x64}}},
    {"a sysex at the end without its 0xF7 delivers nothing", {0xF0, 0x01, 0x02}, {}},
};

TEST(ReaderSysEx, ReassemblesEveryCaseFedWholeByteByByteAndInPieces) {
  for (const Case& c : kSysExCases) {
    // The whole input, then 1, 2 and 3 bytes per call; min cuts the last piece to what is left.
    for (std::size_t piece : {c.in.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      SysExListener l;
      for (std::size_t at = 0; at < c.in.size(); at += piece) {
        l.reader.EachMessage(0, std::span<const uint8_t>(c.in).subspan(at, std::min(piece, c.in.size() - at)));
      }
      EXPECT_EQ(l.got, c.out) << c.name << ", pieces of " << piece;
      EXPECT_THAT(l.errors, testing::IsEmpty()) << c.name;
    }
  }
}

TEST(ReaderSysEx, ADumpSplitAcrossBuffersWithRealTimeInsideArrivesWhole) {
  const Bytes big = dump(4096, 3);
  // The way a system hands over a dump: uneven buffers, clock ticks between
  // and within them, notes before and after.
  Bytes stream = {0x90, 0x3C, 0x64};
  std::vector<Bytes> want = {{0x90, 0x3C, 0x64}};
  for (std::size_t i = 0; i < big.size(); ++i) {
    stream.push_back(big[i]);
    // Clock ticks follow dump bytes 500, 1500, 2500 and 3500; each is delivered at once, so all
    // four come before the dump, which is delivered only at its 0xF7.
    if (i % 1000 == 500) {
      stream.push_back(0xF8);
      want.push_back({0xF8});
    }
  }
  want.push_back(big);
  stream.insert(stream.end(), {0x80, 0x3C, 0x40});
  want.push_back({0x80, 0x3C, 0x40});

  SysExListener l;
  std::size_t at = 0;
  // The stream is 3 + 4096 + 4 + 3 = 4106 bytes; these pieces take 3589 of them, cutting the dump
  // at uneven places, and the last call feeds the remaining 517.
  for (std::size_t piece : {std::size_t{3}, std::size_t{1}, std::size_t{1021}, std::size_t{64}, std::size_t{2500}}) {
    l.reader.EachMessage(0, std::span<const uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at)));
    at += std::min(piece, stream.size() - at);
  }
  l.reader.EachMessage(0, std::span<const uint8_t>(stream).subspan(at));
  EXPECT_EQ(l.got, want);
}

TEST(ReaderSysEx, ALongerOneThanTheLimitIsDroppedWithOneErrorAndTheNextOneArrives) {
  // Limit 8: tooLong has 8 bytes collected when its 0xF7 would make 9, so it is dropped with one
  // error; fits arrives whole; much overflows at its ninth byte, the rest is ignored, and one more
  // error comes at its end.
  SysExListener l(8);
  const Bytes fits = dump(8, 1), tooLong = dump(9, 2), much = dump(5000, 3);
  Bytes stream = tooLong;
  stream.insert(stream.end(), fits.begin(), fits.end());
  stream.insert(stream.end(), much.begin(), much.end());
  stream.insert(stream.end(), {0xC0, 0x05});
  for (uint8_t b : stream) l.reader.EachMessage(0, std::span<const uint8_t>(&b, 1));
  EXPECT_EQ(l.got, (std::vector<Bytes>{fits, {0xC0, 0x05}}));
  EXPECT_EQ(l.errors, (std::vector<std::string>(2, "system-exclusive message dropped: longer than 8 bytes")));
}

TEST(ReaderSysEx, ADumpWithPiecesLostBetweenFeedsIsDroppedNeverCompletedWithAHole) {
  SysExListener l(64);
  const Bytes cut = dump(20, 1), whole = dump(20, 2);
  // Gap drops these eight bytes and reports it once; the six that follow meet no running status
  // and end in a stray 0xF7, which the normaliser drops, so nothing of cut arrives.
  l.reader.EachMessage(0, Bytes(cut.begin(), cut.begin() + 8));
  EXPECT_TRUE(l.reader.Gap());
  l.reader.EachMessage(0, Bytes(cut.begin() + 14, cut.end()));  // the rest of it, its end included
  EXPECT_FALSE(l.reader.Gap());                                  // nothing in progress
  l.reader.EachMessage(0, whole);
  EXPECT_EQ(l.got, (std::vector<Bytes>{whole}));
  EXPECT_EQ(l.errors, (std::vector<std::string>{"system-exclusive message dropped: part of it was lost on the way"}));
}

TEST(ReaderSysEx, TheDefaultLimitIsOneMebibyte) {
  SysExListener l;
  // 1 << 20 = 1048576 bytes, exactly the default MaxSysEx, so fits arrives and tooLong, one byte
  // longer, is dropped with one error.
  const Bytes fits = dump(std::size_t{1} << 20, 4), tooLong = dump((std::size_t{1} << 20) + 1, 5);
  l.reader.EachMessage(0, fits);
  l.reader.EachMessage(0, tooLong);
  ASSERT_EQ(l.got.size(), 1u);
  EXPECT_TRUE(l.got[0] == fits);
  EXPECT_EQ(l.errors.size(), 1u);
}

TEST(Reader, AnyByteStreamGivesOnlyWellFormedMessages) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> chunk(1, 7);
  for (int round = 0; round < 2000; ++round) {
    Bytes in(1 + rng() % 200);
    for (uint8_t& b : in) {
      const int p = pick(rng);
      // Per byte: 4 in 10 any value, 4 in 10 a data byte, 2 in 10 a status from 0xF0 to 0xFF, so
      // status bytes interrupt messages often.
      b = static_cast<uint8_t>(p < 4 ? any(rng) : p < 8 ? any(rng) & 0x7F : 0xF0 + (any(rng) & 0x0F));
    }

    std::vector<Bytes> raw;
    // bare has no normaliser and no sysex handling, so it checks the Reader's own guarantees;
    // chunked is what a listener gets from the same chunks of 1 to 7 bytes.
    Reader bare([&](const Message& m, int32_t) { raw.emplace_back(m.begin(), m.end()); });
    Listener chunked;
    for (std::size_t at = 0; at < in.size();) {
      const std::size_t n = std::min<std::size_t>(chunk(rng), in.size() - at);
      const std::span<const uint8_t> part(in.data() + at, n);
      bare.EachMessage(1, part);
      chunked.reader.EachMessage(1, part);
      at += n;
    }

    for (const Bytes& m : raw) {
      ASSERT_FALSE(m.empty());
      ASSERT_GE(m[0], 0x80) << "round " << round;
      ASSERT_EQ(m.size(), lengthOf(m[0])) << "round " << round;
      for (std::size_t i = 1; i < m.size(); ++i)
        ASSERT_LT(m[i], 0x80) << "a status byte taken as data, round " << round;
      ASSERT_NE(m[0], 0xF0);
      ASSERT_NE(m[0], 0xF4);
      ASSERT_NE(m[0], 0xF5);
    }
    for (const Bytes& m : chunked.got) {
      ASSERT_FALSE(m.empty());
      ASSERT_GE(m[0], 0x80);
      // A stray 0xF7 may come out of the Reader but never out of the normaliser.
      ASSERT_NE(m[0], 0xF7);
      ASSERT_EQ(m.size(), lengthOf(m[0]));
      for (std::size_t i = 1; i < m.size(); ++i) ASSERT_LT(m[i], 0x80) << "round " << round;
    }
    // Only the bytes are compared; the stamps differ, since each chunk adds 1 to the running time
    // and feedWhole adds 0.
    ASSERT_EQ(chunked.got, feedWhole(in)) << "round " << round;
  }
}

}  // namespace
}  // namespace midi::drivers
