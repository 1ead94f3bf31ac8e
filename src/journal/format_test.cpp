#include "journal/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltro::journal::format {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Everything Decode found, as text, so a mismatch shows where.
std::string describe(const Contents& c) {
  std::string out = c.HasHeader ? "header" : "no header";
  if (c.HasHeader) {
    out += " " + std::to_string(c.Head.Started.time_since_epoch().count()) + " bpm " + std::to_string(c.Head.BPM) +
           " " + std::to_string(c.Head.TimeSigNum) + "/" + std::to_string(c.Head.TimeSigDenom) +
           (c.Head.IncludeMetronome ? " metronome" : "");
    for (const auto& d : c.Head.Devices) out += " [" + d + "]";
  }
  if (c.RecordingBegan) out += "\nrecording " + std::to_string(c.RecordingBeganAt.time_since_epoch().count());
  for (size_t d = 0; d < c.Tracks.size(); ++d) {
    for (const auto& e : c.Tracks[d]) {
      out += "\n" + std::to_string(d) + " @" + std::to_string(e.Timestamp.count());
      for (uint8_t b : e.Message) out += " " + std::to_string(b);
    }
  }
  for (size_t d = 0; d < c.Lost.size(); ++d) {
    if (c.Lost[d]) out += "\nlost " + std::to_string(d);
  }
  out += "\nmessages " + std::to_string(c.Messages) + " length " + std::to_string(c.Length.count());
  if (c.Ended) out += " ended";
  if (c.Damaged) out += " damaged";
  return out;
}

const Header kHeader{.Started = std::chrono::system_clock::time_point(1'700'000'000'123'456'789ns),
                     .BPM = 97.5,
                     .TimeSigNum = 7,
                     .TimeSigDenom = 8,
                     .IncludeMetronome = true,
                     .Devices = {"Keys", "Pads: ümlaut"}};

// A take in three blocks after the header: the count-in ends, messages of
// both devices (the second device's stamp earlier than the first's: stamps
// are taken before the Recorder's lock), then a loss, more and the end.
struct Sample {
  Bytes file;
  size_t firstBlockEnd = 0;  // after the header and the first block of records
  size_t secondBlockEnd = 0;
};

Sample sample() {
  Encoder e;
  e.Start(kHeader);
  e.RecordingBegan(std::chrono::system_clock::time_point(1'700'000'002'000'000'000ns));
  e.Message(0, 5'000'000ns, midi::Message{0x90, 0x3C, 0x64});
  e.Message(1, 4'999'000ns, midi::Message{0xC0, 0x05});
  e.Message(0, 900'000'000'000ns, midi::Message{0xF8});
  e.Seal();
  Sample s;
  s.firstBlockEnd = e.Bytes().size();
  e.Message(1, 900'000'000'001ns, midi::Message{0x80, 0x3C, 0x40});
  e.Seal();
  s.secondBlockEnd = e.Bytes().size();
  e.Lost(1, 901s);
  e.Message(0, 901'500'000'000ns, midi::Message{0xB0, 0x40, 0x7F});
  e.End(902s);
  s.file = e.Bytes();
  return s;
}

const std::string kWhole =
    "header 1700000000123456789 bpm 97.500000 7/8 metronome [Keys] [Pads: ümlaut]\n"
    "recording 1700000002000000000\n"
    "0 @5000000 144 60 100\n"
    "0 @900000000000 248\n"
    "0 @901500000000 176 64 127\n"
    "1 @4999000 192 5\n"
    "1 @900000000001 128 60 64\n"
    "lost 1\n"
    "messages 5 length 902000000000 ended";

const std::string kFirstBlock =
    "header 1700000000123456789 bpm 97.500000 7/8 metronome [Keys] [Pads: ümlaut]\n"
    "recording 1700000002000000000\n"
    "0 @5000000 144 60 100\n"
    "0 @900000000000 248\n"
    "1 @4999000 192 5\n"
    "messages 3 length 900000000000";

const std::string kTwoBlocks =
    "header 1700000000123456789 bpm 97.500000 7/8 metronome [Keys] [Pads: ümlaut]\n"
    "recording 1700000002000000000\n"
    "0 @5000000 144 60 100\n"
    "0 @900000000000 248\n"
    "1 @4999000 192 5\n"
    "1 @900000000001 128 60 64\n"
    "messages 4 length 900000000001";

TEST(Crc32, MatchesTheStandardCheckValueAndCanBeFedInPieces) {
  const Bytes digits = bytesOf("123456789");
  EXPECT_EQ(Crc32(digits), 0xCBF43926u);
  EXPECT_EQ(Crc32({}), 0u);
  EXPECT_EQ(Crc32(std::span(digits).subspan(4), Crc32(std::span(digits).first(4))), 0xCBF43926u);
}

TEST(JournalFormat, TheSmallestTakeHasTheseBytes) {
  Encoder e;
  e.Start({.Started = std::chrono::system_clock::time_point(258ns),
           .BPM = 120,
           .TimeSigNum = 4,
           .TimeSigDenom = 4,
           .IncludeMetronome = false,
           .Devices = {"A"}});
  e.Message(0, 300ns, midi::Message{0x90, 0x3C, 0x64});
  e.End(2s);
  Bytes header = {'H', 0x02, 0x01, 0, 0, 0, 0, 0, 0,  // started
                  0, 0, 0, 0, 0, 0, 0x5E, 0x40,       // 120.0
                  4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x01, 'A'};
  Bytes records = {0x03, 0x00, 0xD8, 0x04, 0x90, 0x3C, 0x64,  // 3 bytes, device 0, +300 zigzagged
                   'E',  0x80, 0xA8, 0xD6, 0xB9, 0x07};      // 2,000,000,000 ns
  auto block = [](const Bytes& payload) {
    Bytes b = {static_cast<uint8_t>(payload.size()), 0, 0, 0};
    b.insert(b.end(), payload.begin(), payload.end());
    const uint32_t crc = Crc32(b);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return b;
  };
  Bytes want = bytesOf("VLTRJRNL");
  want.insert(want.end(), {1, 0, 0, 0});
  for (const Bytes& b : {block(header), block(records)}) want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(e.Bytes(), want);
}

TEST(JournalFormat, ATakeComesBackWhole) {
  const Sample s = sample();
  EXPECT_EQ(describe(Decode(s.file, true)), kWhole);
  // Counting only: the same figures, no events kept.
  const Contents counted = Decode(s.file, false);
  EXPECT_TRUE(counted.Tracks.empty());
  EXPECT_EQ(counted.Messages, 5);
  EXPECT_EQ(counted.Length, 902s);
  EXPECT_TRUE(counted.Ended);
}

TEST(JournalFormat, ATailTornAtAnyByteLeavesEveryBlockBeforeIt) {
  const Sample s = sample();
  for (size_t size = s.secondBlockEnd + 1; size < s.file.size(); ++size) {
    const Bytes torn(s.file.begin(), s.file.begin() + size);
    const Contents c = Decode(torn, true);
    EXPECT_EQ(describe(c), kTwoBlocks + " damaged") << "cut at " << size;
    EXPECT_EQ(c.IntactBytes, s.secondBlockEnd);
  }
  // Cut exactly between blocks: nothing is damaged, the take just did not end.
  EXPECT_EQ(describe(Decode(std::span(s.file).first(s.secondBlockEnd), true)), kTwoBlocks);
}

TEST(JournalFormat, ACorruptedByteCutsItsBlockAndEverythingAfter) {
  const Sample s = sample();
  for (size_t at = s.firstBlockEnd; at < s.secondBlockEnd; ++at) {
    for (uint8_t flip : {0x01, 0x80}) {
      Bytes bad = s.file;
      bad[at] ^= flip;
      EXPECT_EQ(describe(Decode(bad, true)), kFirstBlock + " damaged") << "byte " << at << " ^ " << int(flip);
    }
  }
}

TEST(JournalFormat, WhatIsNotAJournalOrHasLostItsHeaderYieldsNothing) {
  const Sample s = sample();
  Bytes badHeader = s.file;
  badHeader[kPreambleSize + 6] ^= 0x10;
  Bytes badVersion = s.file;
  badVersion[8] = 2;
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"magic only", bytesOf("VLTRJRNL")},
      {"foreign", bytesOf("MThd\0\0\0\6\0\1\0\1\1\xE0")},
      {"newer version", badVersion},
      {"corrupted header", badHeader},
      {"preamble then zeros", [&] {
         Bytes b(s.file.begin(), s.file.begin() + kPreambleSize);
         b.resize(4096, 0);
         return b;
       }()},
  };
  for (const auto& [name, file] : cases) {
    const Contents c = Decode(file, true);
    EXPECT_FALSE(c.HasHeader) << name;
    EXPECT_TRUE(c.Damaged) << name;
    EXPECT_EQ(c.Messages, 0) << name;
  }
}

TEST(JournalFormat, ZerosAfterTheLastBlockAreDamageNotData) {
  // What a power cut can leave: the file's size grew, its data did not land.
  Sample s = sample();
  s.file.resize(s.file.size() + 512, 0);
  EXPECT_EQ(describe(Decode(s.file, true)), kWhole + " damaged");
}

TEST(JournalFormat, ABlockWithSoundChecksumButImpossibleRecordsIsCutWhole) {
  // Every record is checked against the header before the block counts:
  // here a device index beyond the take's two devices.
  Encoder e;
  e.Start(kHeader);
  e.Message(0, 1ms, midi::Message{0x90, 0x3C, 0x64});
  e.Seal();
  const size_t good = e.Bytes().size();
  e.Message(1, 2ms, midi::Message{0x90, 0x3D, 0x64});
  e.Message(2, 3ms, midi::Message{0x90, 0x3E, 0x64});
  e.Seal();
  const Contents c = Decode(e.Bytes(), true);
  EXPECT_EQ(c.Messages, 1);
  EXPECT_TRUE(c.Damaged);
  EXPECT_EQ(c.IntactBytes, good);

  // And nothing may follow the end mark.
  Encoder after;
  after.Start(kHeader);
  after.End(1s);
  after.Message(0, 2s, midi::Message{0xF8});
  after.Seal();
  const Contents late = Decode(after.Bytes(), true);
  EXPECT_TRUE(late.Ended);
  EXPECT_EQ(late.Messages, 0);
  EXPECT_TRUE(late.Damaged);
}

TEST(JournalFormat, BigTakesAreSplitIntoBlocksThatEachStandAlone) {
  Encoder e;
  e.Start(kHeader);
  const int n = 400'000;  // some 3 MB
  for (int i = 0; i < n; ++i) e.Message(i % 2, std::chrono::nanoseconds(i * 1000), midi::Message{0x90, 0x3C, 0x64});
  e.Seal();
  const Bytes& file = e.Bytes();
  const Contents c = Decode(file, true);
  EXPECT_EQ(c.Messages, n);
  EXPECT_FALSE(c.Damaged);
  // Torn in the middle: whole blocks before the tear remain.
  const Contents half = Decode(std::span(file).first(file.size() / 2), true);
  EXPECT_TRUE(half.Damaged);
  EXPECT_GT(half.Messages, n / 4);
  EXPECT_LT(half.Messages, n / 2);
  EXPECT_EQ(half.Tracks[0].back().Timestamp, std::chrono::nanoseconds((half.Messages - 2 + half.Messages % 2) * 1000));
}

}  // namespace
}  // namespace veltro::journal::format
