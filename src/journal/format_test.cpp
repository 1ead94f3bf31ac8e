/*
 * Tests Encoder and Decode against each other: a take is built with Encoder, sometimes damaged by
 * flipped bits, a torn tail, zero fill or a changed version number, then decoded and compared as
 * text through describe or notesBack. sample() and the expected strings built from it are shared
 * by several tests, with sample recording where its blocks end so tests can aim damage at one
 * block. One test pins the exact bytes of a small take and checks that the older layout without
 * block marks still decodes. The rest check that damage costs only the blocks it touches, that a
 * block with impossible records is dropped whole, and that long and system exclusive messages
 * survive.
 */
#include "journal/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltro::journal::format {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The bytes are the characters of the view, with no terminator added.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Everything Decode found, as text, so a mismatch shows where.
std::string describe(const Contents& c) {
  // HasHeader is checked first, so a decode reporting both flags prints as "header".
  std::string out = c.HasHeader ? "header" : c.HeaderLost ? "header lost" : "no header";
  if (c.HasHeader || c.HeaderLost) {
    // std::to_string prints a double with six decimals, so 97.5 shows as "97.500000".
    out += " " + std::to_string(c.Head.Started.time_since_epoch().count()) + " bpm " + std::to_string(c.Head.Take.BPM) +
           " " + std::to_string(c.Head.Take.TimeSigNum) + "/" + std::to_string(c.Head.Take.TimeSigDenom) +
           (c.Head.Take.MetronomeTrack ? " metronome" : "");
    for (const auto& d : c.Head.Devices) out += " [" + d + "]";
  }
  if (c.RecordingBegan) out += "\nrecording " + std::to_string(c.RecordingBeganAt.time_since_epoch().count());
  // Events are listed device by device, not in time order, so device 0's event at 901.5 s comes
  // out before device 1's at 4.999 ms.
  for (size_t d = 0; d < c.Tracks.size(); ++d) {
    for (const auto& e : c.Tracks[d]) {
      out += "\n" + std::to_string(d) + " @" + std::to_string(e.Timestamp.count());
      for (uint8_t b : e.Message) out += " " + std::to_string(b);
    }
  }
  // Only devices still lost at the end appear: a device that came back prints nothing.
  for (size_t d = 0; d < c.Lost.size(); ++d) {
    if (c.Lost[d]) out += "\nlost " + std::to_string(d);
  }
  out += "\nmessages " + std::to_string(c.Messages) + " length " + std::to_string(c.Length.count());
  if (c.Ended) out += " ended";
  if (c.Damaged) out += " damaged";
  return out;
}

// The second name is not plain ASCII, so names have to survive as raw bytes.
const Header kHeader{.Started = std::chrono::system_clock::time_point(1'700'000'000'123'456'789ns),
                     .Take = {.BPM = 97.5, .TimeSigNum = 7, .TimeSigDenom = 8, .MetronomeTrack = true},
                     .Devices = {"Keys", "Pads: ümlaut"}};

// A take in three blocks after the header: the count-in ends, messages of
// both devices (the second device's stamp earlier than the first's: stamps
// are taken before the Recorder's lock), then a loss, more and the end.
struct Sample {
  Bytes file;
  size_t firstBlockEnd = 0;  // after the header and the first block of records
  // After the block holding device 1's note off; the third block runs from here to the end of the
  // file.
  size_t secondBlockEnd = 0;
};

Sample sample() {
  Encoder e;
  e.Start(kHeader);
  e.RecordingBegan(std::chrono::system_clock::time_point(1'700'000'002'000'000'000ns));
  e.Message(0, 5'000'000ns, midi::Message{0x90, 0x3C, 0x64});
  // The stamp is 1,000 ns before the previous message's, so the block stores a negative delta,
  // -1000, zigzagged to 1999.
  e.Message(1, 4'999'000ns, midi::Message{0xC0, 0x05});
  // A 900 s jump gives a delta of 899,995,001,000 ns, which needs a long varint.
  e.Message(0, 900'000'000'000ns, midi::Message{0xF8});
  e.Seal();
  Sample s;
  s.firstBlockEnd = e.Bytes().size();
  // First message of a new block, so its delta is counted from 0 and the whole stamp is stored.
  e.Message(1, 900'000'000'001ns, midi::Message{0x80, 0x3C, 0x40});
  e.Seal();
  s.secondBlockEnd = e.Bytes().size();
  e.Lost(1, 901s);
  e.Message(0, 901'500'000'000ns, midi::Message{0xB0, 0x40, 0x7F});
  // No Seal follows: End frames the open block itself, as the exact-bytes test below requires.
  e.End(902s);
  s.file = e.Bytes();
  return s;
}

// Length is the end mark's 902 s, later than the last message at 901.5 s.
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

// What remains without the third block: no lost device, Length falls back to the latest message
// and there is no end mark.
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
  // 0xCBF43926 is the well-known CRC-32 check value for the digits 1 to 9.
  EXPECT_EQ(Crc32(digits), 0xCBF43926u);
  EXPECT_EQ(Crc32({}), 0u);
  // The first four digits' CRC is passed as the starting value for the rest, so a running CRC over
  // pieces equals one over the whole.
  EXPECT_EQ(Crc32(std::span(digits).subspan(4), Crc32(std::span(digits).first(4))), 0xCBF43926u);
}

TEST(JournalFormat, TheSmallestTakeHasTheseBytes) {
  Encoder e;
  e.Start({.Started = std::chrono::system_clock::time_point(258ns),
           .Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4, .MetronomeTrack = false},
           .Devices = {"A"}});
  e.Message(0, 300ns, midi::Message{0x90, 0x3C, 0x64});
  e.End(2s);
  // 258 ns is 0x0102, so the started field reads 02 01 then zeros; 120.0 as a double is
  // 0x405E000000000000, stored low byte first; then two u64 fields of 4, a zero metronome byte,
  // one device, and its name of length 1.
  Bytes header = {'H', 0x02, 0x01, 0, 0, 0, 0,    0,    0,  // started
                  0,   0,    0,    0, 0, 0, 0x5E, 0x40,       // 120.0
                  4,   0,    0,    0, 0, 0, 0,    0,    4, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x01, 'A'};
  // 300 zigzags to 600, whose LEB128 bytes are 0xD8 0x04; 2,000,000,000 takes five LEB128 bytes.
  // No 'R' record comes first, since RecordingBegan is never called.
  Bytes records = {0x03, 0x00, 0xD8, 0x04, 0x90, 0x3C, 0x64,  // 3 bytes, device 0, +300 zigzagged
                   'E',  0x80, 0xA8, 0xD6, 0xB9, 0x07};      // 2,000,000,000 ns
  // Builds length, payload and CRC. The CRC covers the length and payload but not the "VBLK" mark,
  // which the loop below adds.
  auto block = [](const Bytes& payload) {
    // A single length byte is enough because both payloads here are shorter than 256 bytes.
    Bytes b = {static_cast<uint8_t>(payload.size()), 0, 0, 0};
    b.insert(b.end(), payload.begin(), payload.end());
    const uint32_t crc = Crc32(b);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return b;
  };
  // The 8-byte magic plus the u32 version 2 make the 12-byte preamble.
  Bytes want = bytesOf("VLTRJRNL");
  want.insert(want.end(), {2, 0, 0, 0});
  for (const Bytes& b : {block(header), block(records)}) {
    want.insert(want.end(), {'V', 'B', 'L', 'K'});
    want.insert(want.end(), b.begin(), b.end());
  }
  EXPECT_EQ(e.Bytes(), want);

  // The same take as the first version wrote it (no block marks) still reads.
  Bytes first = bytesOf("VLTRJRNL");
  // Version 1 puts the same length, payload and CRC frames back to back, with no block marks.
  first.insert(first.end(), {1, 0, 0, 0});
  for (const Bytes& b : {block(header), block(records)}) first.insert(first.end(), b.begin(), b.end());
  // The metronome flag was false, so nothing follows 4/4.
  EXPECT_EQ(describe(Decode(first, true)),
            "header 258 bpm 120.000000 4/4 [A]\n0 @300 144 60 100\nmessages 1 length 2000000000 ended");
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

// Devices that come back and devices added during the take, across blocks:
// Keys is lost and back, Pads lost for good, Drums added in one block and
// playing in the next, then Organ added and lost.
Bytes growingTake() {
  Encoder e;
  e.Start(kHeader);
  e.RecordingBegan(std::chrono::system_clock::time_point(1'700'000'002'000'000'000ns));
  e.Message(0, 1'000ns, midi::Message{0x90, 0x3C, 0x64});
  e.Lost(0, 2'000ns);
  e.Lost(1, 2'500ns);
  // Index 2 is the next after the header's two devices, so the record is accepted.
  e.DeviceAdded(2, "Drums");
  // Back clears device 0's loss, so only devices 1 and 3 print as lost below.
  e.Back(0, 3'000ns);
  e.Seal();
  // Drums was added in the previous block and plays here, so the added device has to carry across
  // blocks.
  e.Message(2, 4'000ns, midi::Message{0x99, 0x24, 0x64});
  e.Message(0, 5'000ns, midi::Message{0x80, 0x3C, 0x40});
  e.DeviceAdded(3, "Organ");
  e.Message(3, 6'000ns, midi::Message{0x93, 0x30, 0x40});
  e.Lost(3, 7'000ns);
  e.End(8'000ns);
  return e.Bytes();
}

TEST(JournalFormat, DevicesThatComeBackOrAreAddedComeBackAsTheTakeEnded) {
  const Bytes file = growingTake();
  EXPECT_EQ(describe(Decode(file, true)),
            "header 1700000000123456789 bpm 97.500000 7/8 metronome [Keys] [Pads: ümlaut] [Drums] [Organ]\n"
            "recording 1700000002000000000\n"
            "0 @1000 144 60 100\n"
            "0 @5000 128 60 64\n"
            "2 @4000 153 36 100\n"
            "3 @6000 147 48 64\n"
            "lost 1\n"
            "lost 3\n"
            "messages 4 length 8000 ended");
}

TEST(JournalFormat, AnAddedDeviceMustTakeTheNextIndexOrItsBlockIsDamage) {
  Encoder e;
  e.Start(kHeader);
  e.RecordingBegan(std::chrono::system_clock::time_point(1'700'000'002'000'000'000ns));
  e.Message(0, 1'000ns, midi::Message{0x90, 0x3C, 0x64});
  e.Seal();
  // Index 3 skips index 2, so the whole second block is rejected, its message to device 3
  // included.
  e.DeviceAdded(3, "Skipped one");
  e.Message(3, 2'000ns, midi::Message{0x93, 0x30, 0x40});
  e.Seal();
  EXPECT_EQ(describe(Decode(e.Bytes(), true)),
            "header 1700000000123456789 bpm 97.500000 7/8 metronome [Keys] [Pads: ümlaut]\n"
            "recording 1700000002000000000\n"
            "0 @1000 144 60 100\n"
            "messages 1 length 1000 damaged");
}

TEST(JournalFormat, ATailTornAtAnyByteLeavesEveryBlockBeforeIt) {
  const Sample s = sample();
  // Every cut length inside the third block, from one byte past its start to one byte short of the
  // file.
  for (size_t size = s.secondBlockEnd + 1; size < s.file.size(); ++size) {
    const Bytes torn(s.file.begin(), s.file.begin() + size);
    const Contents c = Decode(torn, true);
    EXPECT_EQ(describe(c), kTwoBlocks + " damaged") << "cut at " << size;
    // IntactBytes ends at the last whole block before the tear.
    EXPECT_EQ(c.IntactBytes, s.secondBlockEnd);
  }
  // Cut exactly between blocks: nothing is damaged, the take just did not end.
  EXPECT_EQ(describe(Decode(std::span(s.file).first(s.secondBlockEnd), true)), kTwoBlocks);
}

TEST(JournalFormat, ACorruptedByteLosesOnlyItsBlock) {
  const Sample s = sample();
  const std::string withoutSecondBlock =
      "header 1700000000123456789 bpm 97.500000 7/8 metronome [Keys] [Pads: ümlaut]\n"
      "recording 1700000002000000000\n"
      "0 @5000000 144 60 100\n"
      "0 @900000000000 248\n"
      "0 @901500000000 176 64 127\n"
      "1 @4999000 192 5\n"
      "lost 1\n"
      "messages 4 length 902000000000 ended damaged";
  // Every byte of the second block, from its mark through its CRC, is flipped once in its low bit
  // and once in its high bit.
  for (size_t at = s.firstBlockEnd; at < s.secondBlockEnd; ++at) {
    for (uint8_t flip : {0x01, 0x80}) {
      Bytes bad = s.file;
      bad[at] ^= flip;
      const Contents c = Decode(bad, true);
      EXPECT_EQ(describe(c), withoutSecondBlock) << "byte " << at << " ^ " << int(flip);
      // DamagedAfter is the Length reached by the first block, 900 s, before the bad block was
      // met.
      EXPECT_EQ(c.DamagedAfter, 900'000'000'000ns) << "byte " << at << " ^ " << int(flip);
    }
  }
}

// 100 notes, ten to a block, note n at n * 10 ms on device n % 2. Which
// notes come back, with their times checked, tells what each kind of damage
// costs.
TEST(JournalFormat, DamageCostsOnlyTheBlocksItTouches) {
  Encoder e;
  e.Start(kHeader);
  // The preamble plus the header's block.
  const size_t headerEnd = e.Bytes().size();
  std::vector<size_t> blockStart;  // where each block of notes begins
  // The 'R' record sits alone in a block: the Seal at n = 0 closes it before the first note.
  e.RecordingBegan(std::chrono::system_clock::time_point(1'700'000'002'000'000'000ns));
  for (int n = 0; n < 100; ++n) {
    // Sealing before every tenth note puts notes 10k to 10k+9 in block k.
    if (n % 10 == 0) {
      e.Seal();
      blockStart.push_back(e.Bytes().size());
    }
    e.Message(n % 2, std::chrono::milliseconds(10 * n), midi::Message{0x90, static_cast<uint8_t>(n), 0x40});
  }
  e.Seal();
  const Bytes whole = e.Bytes();
  // The header block's mark comes right after the 12-byte preamble.
  const size_t headerAt = kPreambleSize;

  // The notes that came back at their own times, as ranges; then what the
  // header gave and whether damage was noted.
  auto notesBack = [](const Contents& c) {
    std::vector<bool> back(100, false);
    std::string out;
    for (size_t d = 0; d < c.Tracks.size(); ++d) {
      for (const auto& ev : c.Tracks[d]) {
        // The note number travels in the message's second byte, so it names the note that came
        // back.
        const int n = ev.Message[1];
        if (ev.Timestamp != std::chrono::milliseconds(10 * n) || static_cast<int>(d) != n % 2) {
          out += "misplaced " + std::to_string(n) + " ";
        }
        back[n] = true;
      }
    }
    for (int n = 0; n < 100;) {
      if (!back[n]) {
        ++n;
        continue;
      }
      int last = n;
      while (last + 1 < 100 && back[last + 1]) ++last;
      out += std::to_string(n) + "-" + std::to_string(last) + " ";
      n = last + 1;
    }
    out += std::to_string(c.Messages) + " notes";
    if (c.HasHeader) out += ", header";
    if (c.HeaderLost) {
      out += ", header lost: bpm " + std::to_string(c.Head.Take.BPM) + " " + std::to_string(c.Head.Take.TimeSigNum) +
             "/" + std::to_string(c.Head.Take.TimeSigDenom) + (c.Head.Take.MetronomeTrack ? " metronome" : "");
      for (const auto& d : c.Head.Devices) out += " [" + d + "]";
    }
    if (c.Damaged) out += ", damaged";
    return out;
  };
  auto flipped = [&](std::vector<size_t> at) {
    Bytes b = whole;
    for (size_t i : at) b[i] ^= 0x10;
    return b;
  };
  auto cut = [&](size_t size) { return Bytes(whole.begin(), whole.begin() + size); };
  const size_t block5 = blockStart[5];
  const size_t lastBlock = blockStart[9];
  // The default settings a lost header leaves, with devices numbered as far as the records use
  // them: indices 0 and 1 here.
  const std::string headerLost = ", header lost: bpm 120.000000 4/4 [device 1] [device 2], damaged";

  // In the tempo case, +8 skips the mark and length and +12 lands inside the BPM field.
  // blockStart[0] - 5 is the last payload byte of the 'R' block. A cut inside the header leaves no
  // record, so neither header flag is set.
  const struct {
    const char* name;
    Bytes file;
    std::string want;
  } cases[] = {
      {"intact", whole, "0-99 100 notes, header"},
      {"a byte of the magic", flipped({3}), "0-99 100 notes, header, damaged"},
      {"the header's tempo", flipped({headerAt + 8 + 12}), "0-99 100 notes" + headerLost},
      {"the header's block mark", flipped({headerAt}), "0-99 100 notes" + headerLost},
      {"the header's checksum", flipped({headerEnd - 1}), "0-99 100 notes" + headerLost},
      {"the block marking the count-in's end", flipped({blockStart[0] - 5}), "0-99 100 notes, header, damaged"},
      {"block 5's mark", flipped({block5 + 1}), "0-49 60-99 90 notes, header, damaged"},
      {"block 5's length", flipped({block5 + 4}), "0-49 60-99 90 notes, header, damaged"},
      {"the middle of block 5", flipped({(block5 + blockStart[6]) / 2}), "0-49 60-99 90 notes, header, damaged"},
      {"block 5's checksum", flipped({blockStart[6] - 1}), "0-49 60-99 90 notes, header, damaged"},
      {"blocks 2 and 7", flipped({blockStart[2] + 20, blockStart[7] + 20}),
       "0-19 30-69 80-99 80 notes, header, damaged"},
      {"the header and block 5", flipped({headerAt + 30, block5 + 20}), "0-49 60-99 90 notes" + headerLost},
      {"the last block", flipped({lastBlock + 20}), "0-89 90 notes, header, damaged"},
      {"torn in the last block", cut(lastBlock + 20), "0-89 90 notes, header, damaged"},
      {"torn in block 5", cut(block5 + 20), "0-49 50 notes, header, damaged"},
      {"torn in the header", cut(headerAt + 20), "0 notes, damaged"},
      {"zeros over block 5",
       [&] {
         Bytes b = whole;
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(block5),
                   b.begin() + static_cast<std::ptrdiff_t>(blockStart[6]), 0);
         return b;
       }(),
       "0-49 60-99 90 notes, header, damaged"},
  };
  // Counting alone must reach the same message count as a full decode in every case.
  for (const auto& c : cases) {
    EXPECT_EQ(notesBack(Decode(c.file, true)), c.want) << c.name;
    EXPECT_EQ(Decode(c.file, false).Messages, Decode(c.file, true).Messages) << c.name;
  }
}

TEST(JournalFormat, WhatIsNotAJournalOrHoldsNoEventsYieldsNothing) {
  const Sample s = sample();
  const Bytes onlyBadHeader = [&] {
    Encoder e;
    e.Start(kHeader);
    Bytes b = e.Bytes();
    // Payload byte 2 lies in the started time, so the header's CRC fails and no other block
    // exists.
    b[kPreambleSize + 10] ^= 0x10;
    return b;
  }();
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"magic only", bytesOf("VLTRJRNL")},
      {"foreign", bytesOf("MThd\0\0\0\6\0\1\0\1\1\xE0")},
      {"a corrupted header and nothing else", onlyBadHeader},
      {"preamble then zeros",
       [&] {
         Bytes b(s.file.begin(), s.file.begin() + kPreambleSize);
         // The 12-byte preamble padded with zeros to 4096 bytes.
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

// One flipped byte in the format number must not cost a take whose blocks
// are all intact; a journal that really is of a newer format is called so.
TEST(JournalFormat, AnUnknownFormatNumberIsDamageWhenTheBlocksAreOursElseANewerJournal) {
  const Sample s = sample();
  for (const uint8_t flipped : {uint8_t{3}, uint8_t{0x42}, uint8_t{0}}) {
    Bytes b = s.file;
    // Byte 8 is the version's low byte, right after the 8-byte magic.
    b[8] = flipped;
    const Contents c = Decode(b, true);
    EXPECT_EQ(describe(c), kWhole + " damaged") << int{flipped};
    EXPECT_EQ(c.NewerVersion, 0u);
    // Damage came before any data, so DamagedAfter is still 0.
    EXPECT_EQ(c.DamagedAfter, 0ns);
  }
  Bytes newer(s.file.begin(), s.file.begin() + kPreambleSize);
  newer[8] = 3;
  // A newer version number followed by bytes that hold no block of this format.
  for (int i = 0; i < 300; ++i) newer.push_back(static_cast<uint8_t>(i * 7));
  const Contents c = Decode(newer, true);
  EXPECT_EQ(c.NewerVersion, 3u);
  EXPECT_FALSE(c.HasHeader);
  EXPECT_EQ(c.Messages, 0);
}

TEST(JournalFormat, ZerosAfterTheLastBlockAreDamageNotData) {
  // What a power cut can leave: the file's size grew, its data did not land.
  Sample s = sample();
  // 512 zero bytes after the last whole block.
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
  // This block's CRC is sound, yet the next record's device 2 voids it, so this message is lost
  // too.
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
  // End framed its block, so this message opens a block of its own after the end mark.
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
  // Several blocks of about kBlockTarget each.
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
  // Device 0 holds the even indices. With M messages surviving, its last is M - 2 when M is even
  // and M - 1 when M is odd, each at index times 1,000 ns.
  EXPECT_EQ(half.Tracks[0].back().Timestamp, std::chrono::nanoseconds((half.Messages - 2 + half.Messages % 2) * 1000));
}

}  // namespace
}  // namespace veltro::journal::format

namespace veltro::journal::format {
namespace {

TEST(JournalFormat, SystemExclusiveOfAnyLengthComesBackBetweenShortMessages) {
  Bytes dump(4096);
  // Data bytes stay below 0x80, with 0xF0 at the start and 0xF7 at the end.
  for (size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<uint8_t>(i & 0x7F);
  dump.front() = 0xF0;
  dump.back() = 0xF7;
  // Messages alternate between the two devices; the 6-byte, 4096-byte and 4-byte ones are longer
  // than 3 bytes and go as 'X' records between short ones.
  const std::vector<midi::Message> messages = {midi::Message{0x90, 0x3C, 0x64},
                                               midi::Message{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
                                               midi::Message(dump),
                                               midi::Message{0xFA},
                                               midi::Message{0xF0, 0x01, 0x02, 0xF7},
                                               midi::Message{0x80, 0x3C, 0x40}};
  // Default settings, with two devices so that indices 0 and 1 are valid.
  Header header;
  header.Devices = {"A", "B"};
  Encoder e;
  e.Start(header);
  for (size_t i = 0; i < messages.size(); ++i) e.Message(i % 2, std::chrono::milliseconds(i), messages[i]);
  e.End(1s);
  e.Seal();

  const Contents c = Decode(e.Bytes(), true);
  EXPECT_FALSE(c.Damaged);
  std::vector<std::vector<midi::Message>> got(2);
  for (size_t d = 0; d < 2; ++d) {
    for (const auto& ev : c.Tracks[d]) got[d].push_back(ev.Message);
  }
  EXPECT_EQ(got, (std::vector<std::vector<midi::Message>>{{messages[0], messages[2], messages[4]},
                                                          {messages[1], messages[3], messages[5]}}));
}

TEST(JournalFormat, ALongMessageIsAnXRecordWithItsLength) {
  Encoder e;
  e.Message(0, 300ns, midi::Message{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
  e.Seal();
  const Bytes& out = e.Bytes();
  // Skips "VBLK" and the u32 length and drops the 4-byte CRC. Without Start there is no preamble,
  // so the block is the first thing in Bytes.
  const Bytes record(out.begin() + 8, out.end() - 4);
  // 300 ns zigzags to 600, written 0xD8 0x04, and the 6 is the message's length.
  EXPECT_EQ(record, (Bytes{'X', 0x00, 0xD8, 0x04, 0x06, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
}

}  // namespace
}  // namespace veltro::journal::format
