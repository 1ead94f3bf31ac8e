/*
 * Tests the listing and recovery on journals made in a temporary folder by the real journal
 * Encoder. Each expected file comes from the real export, so a recovered take must match a normal
 * save byte for byte. encode writes the header and each block of messages sealed on its own, with
 * an optional end. Damage is made by cutting bytes off the end or flipping one byte. TZ is UTC, so
 * the local times in the expected lines are fixed.
 */
#include "cli/recover.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <iterator>

#include "export/export.hpp"
#include "journal/format.hpp"
#include "temp_dir.hpp"

namespace veltro::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using journal::format::Encoder;

// 2026-01-02 13:04:05 UTC.
const std::chrono::system_clock::time_point kMorning =
    std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 13h + 4min + 5s;

std::vector<uint8_t> readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A take of two devices as its journal holds it and as Stop would have
// handed it over.
struct Take {
  // What the journal's header holds for the take.
  journal::format::Header header;
  // What Stop would have handed over; it starts empty, and each test appends the blocks it expects
  // to survive.
  model::Recording recording;
};

Take twoDeviceTake(std::chrono::system_clock::time_point started, bool metronome) {
  Take t;
  t.header = {.Started = started,
              .Take = {.BPM = 96, .TimeSigNum = 3, .TimeSigDenom = 4, .MetronomeTrack = metronome},
              .Devices = {"keys:out", "pads:out"}};
  // Built with the same settings and devices as the header, so the exported bytes match only if
  // recovery keeps them.
  t.recording = model::NewRecording({.BPM = 96, .TimeSigNum = 3, .TimeSigDenom = 4, .MetronomeTrack = metronome},
                                    t.header.Devices);
  return t;
}

// Writes the header, then each block of messages sealed on its own, so
// that damage to the last block leaves the ones before it readable.
struct Message {
  int64_t device;
  std::chrono::nanoseconds at;
  midi::Message bytes;
};
std::vector<uint8_t> encode(Take& t, const std::vector<std::vector<Message>>& blocks, bool ended) {
  Encoder e;
  std::vector<uint8_t> out;
  // Seals what the encoder holds, appends those bytes and clears it, so the next block is sealed
  // apart from this one.
  const auto take = [&] {
    e.Seal();
    out.insert(out.end(), e.Bytes().begin(), e.Bytes().end());
    e.Clear();
  };
  e.Start(t.header);
  take();
  // The header-lost test expects the start to read 13:04:06, one second after kMorning, the
  // instant passed here.
  e.RecordingBegan(t.header.Started + 1s);
  for (const auto& block : blocks) {
    for (const Message& m : block) e.Message(m.device, m.at, m.bytes);
    take();
  }
  if (ended) {
    // The end falls half a second after the last message: 1500ms plus 500ms gives the 00:02.0 of
    // the clean listing; with no messages it is 0.
    e.End(blocks.empty() || blocks.back().empty() ? 0ns : blocks.back().back().at + 500ms);
    take();
  }
  return out;
}

// Three messages, the last at 600ms: a take cut after this block lists 3 messages and 00:00.6.
const std::vector<Message> kFirstBlock = {
    {0, 100ms, {0x90, 60, 100}}, {1, 250ms, {0x99, 36, 90}}, {0, 600ms, {0x80, 60, 0}}};
const std::vector<Message> kSecondBlock = {{0, 1200ms, {0x90, 64, 80}}, {0, 1500ms, {0x80, 64, 0}}};

void appendTo(model::Recording& r, const std::vector<Message>& messages) {
  for (const Message& m : messages) r.Append(m.device, m.at, m.bytes);
}

const model::WriteTake kExport = [](const std::string& path, const model::Recording& take) {
  return smfexport::Write(path, take);
};

class Journals : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    dir_ = root_ / "takes";
    fs::create_directories(dir_);
    out_ = (root_ / "back.mid").string();
  }

  fs::path put(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path p = dir_ / name;
    writeBytes(p, bytes);
    return p;
  }
  std::string str(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> namesLeft() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The bytes of a normal save of this take.
  std::vector<uint8_t> exported(const model::Recording& r) {
    const fs::path p = root_ / "expected.mid";
    EXPECT_TRUE(smfexport::Write(p.string(), r));
    return readBytes(p);
  }

  // RecoverNewest into out_ with the real export: its line, or its error.
  std::string recover() {
    const auto line = RecoverNewest(dir_, out_, kExport);
    return line ? *line : "error: " + line.error().Text();
  }

  veltro::testing::TempDir temp_;
  // root_ is initialized from temp_, which is declared before it; this order of members is what
  // makes that work.
  fs::path root_ = temp_.Path(), dir_;
  std::string out_;
};

TEST_F(Journals, TheListingHasALinePerJournalNewestFirstWithItsState) {
  Take clean = twoDeviceTake(kMorning, false);
  put("clean.journal", encode(clean, {kFirstBlock, kSecondBlock}, true));
  Take torn = twoDeviceTake(kMorning + 1h, false);
  std::vector<uint8_t> tornBytes = encode(torn, {kFirstBlock, kSecondBlock}, false);
  // Cutting 3 bytes tears the last sealed block, so the listing shows only the first block (3
  // messages, 00:00.6) and calls it damaged.
  tornBytes.resize(tornBytes.size() - 3);
  put("torn.journal", tornBytes);
  const fs::path junk = put("junk.journal", {'n', 'o', 't', ' ', 'a', ' ', 't', 'a', 'k', 'e', '!', '!', '!'});
  // With no readable header, the listing shows this day-old modification time, which also places
  // it after both takes.
  fs::last_write_time(junk, std::chrono::file_clock::from_sys(kMorning - 24h));
  // A later version's format: kept for it, not called unreadable.
  const fs::path newer = put("newer.journal", {'V', 'L', 'T', 'R', 'J', 'R', 'N', 'L', 9, 0, 0, 0, 'n', 'e', 'w'});
  // Two days old, so it comes last in the listing.
  fs::last_write_time(newer, std::chrono::file_clock::from_sys(kMorning - 48h));
  // A file without the .journal ending is left out of the listing.
  put("notes.txt", {'x'});

  const auto listing = JournalListing(dir_);
  ASSERT_TRUE(listing) << listing.error().Text();
  EXPECT_EQ(*listing, str("torn.journal") +
                          "\t2026/01/02 14:04:05\t00:00.6\t\"keys:out\", \"pads:out\"\t3 messages\tdamaged\n" +
                          str("clean.journal") +
                          "\t2026/01/02 13:04:05\t00:02.0\t\"keys:out\", \"pads:out\"\t5 messages\tclean\n" +
                          str("junk.journal") + "\t2026/01/01 13:04:05\t00:00.0\t\t0 messages\tunreadable\n" +
                          str("newer.journal") + "\t2025/12/31 13:04:05\t00:00.0\t\t0 messages\tnewer\n");
}

TEST_F(Journals, NoJournalsListNothing) {
  // An empty folder and a folder that was never made both list nothing, rather than failing.
  for (const fs::path& dir : {dir_, root_ / "never-made"}) {
    const auto listing = JournalListing(dir);
    ASSERT_TRUE(listing) << listing.error().Text();
    EXPECT_EQ(*listing, "");
  }
}

TEST_F(Journals, TheNewestTakeIsWrittenLikeASaveAndOnlyItsJournalGoes) {
  Take older = twoDeviceTake(kMorning, false);
  // The older take has no end marker, yet it can still be recovered.
  put("older.journal", encode(older, {kFirstBlock}, false));
  Take newest = twoDeviceTake(kMorning + 1h, true);
  put("newest.journal", encode(newest, {kFirstBlock, kSecondBlock}, false));
  // What recovery of the newest journal should give: both blocks, in order.
  appendTo(newest.recording, kFirstBlock);
  appendTo(newest.recording, kSecondBlock);

  // Without an end marker the length reads 00:01.5, the time of the last message; one recoverable
  // journal is left.
  EXPECT_EQ(recover(), "wrote \"" + out_ +
                           "\": 2 devices, 5 messages, 00:01.5 recorded, from the take started 2026/01/02 14:04:05; "
                           "1 more take is left (veltro-rec --recover lists them)");
  // With its metronome track, as the take was set up.
  EXPECT_EQ(readBytes(out_), exported(newest.recording));
  // Only the journal that was written out is removed.
  EXPECT_EQ(namesLeft(), std::vector<std::string>{"older.journal"});

  // The second run takes the remaining journal; with none left, the line has no "more take" part.
  EXPECT_EQ(recover(), "wrote \"" + out_ +
                           "\": 2 devices, 3 messages, 00:00.6 recorded, from the take started 2026/01/02 13:04:05");
  appendTo(older.recording, kFirstBlock);
  EXPECT_EQ(readBytes(out_), exported(older.recording));
  EXPECT_TRUE(namesLeft().empty());
}

TEST_F(Journals, OfADamagedJournalEveryIntactPartIsWrittenAndTheLineSaysSo) {
  Take take = twoDeviceTake(kMorning, false);
  const std::vector<Message> third = {{1, 1800ms, {0x99, 38, 70}}};
  std::vector<uint8_t> bytes = encode(take, {kFirstBlock, kSecondBlock, third}, true);
  // A flipped byte in the second block of messages loses that block alone.
  bytes.at(encode(take, {kFirstBlock}, false).size() + 6) ^= 0x40;
  put("take.journal", bytes);
  appendTo(take.recording, kFirstBlock);
  appendTo(take.recording, third);
  // Stopped half a second after its last message: what is still down ends there.
  take.recording.Length = 2300ms;

  EXPECT_EQ(recover(), "wrote \"" + out_ +
                           "\": 2 devices, 4 messages, 00:02.3 recorded, from the take started 2026/01/02 13:04:05; "
                           "its journal was damaged, so part of what came after 00:00.6 is lost");
  EXPECT_EQ(readBytes(out_), exported(take.recording));
  EXPECT_TRUE(namesLeft().empty());
}

TEST_F(Journals, OfAJournalWithoutItsHeaderTheEventsAreWrittenWithTheDefaultsAndTheLineSaysSo) {
  Take take = twoDeviceTake(kMorning, true);
  std::vector<uint8_t> bytes = encode(take, {kFirstBlock, kSecondBlock}, true);
  // Flips a byte of the header just past the preamble, so the header alone is lost and the message
  // blocks stay readable.
  bytes.at(journal::format::kPreambleSize + 12) ^= 0x01;
  put("take.journal", bytes);
  // The expected take uses 120 BPM, 4/4, numbered devices and no metronome, although the journal's
  // take had one.
  model::Recording defaults =
      model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"device 1", "device 2"});
  appendTo(defaults, kFirstBlock);
  appendTo(defaults, kSecondBlock);
  // The end marker is still readable, so the length is 2000ms as written.
  defaults.Length = 2000ms;

  EXPECT_EQ(recover(), "wrote \"" + out_ +
                           "\": 2 devices, 5 messages, 00:02.0 recorded, from the take started 2026/01/02 13:04:06; "
                           "its journal lost its header, so the take has the default settings (120 BPM, 4/4, no "
                           "metronome track) and numbered devices");
  EXPECT_EQ(readBytes(out_), exported(defaults));
  EXPECT_TRUE(namesLeft().empty());
}

TEST_F(Journals, UnreadableJournalsArePassedOverAndKept) {
  Take take = twoDeviceTake(kMorning, false);
  put("take.journal", encode(take, {kFirstBlock}, true));
  // A four-byte file dated a day later: it is the newest in the listing, yet the readable take
  // below it is the one recovered.
  const fs::path junk = put("junk.journal", {'V', 'L', 'T', 'R'});
  fs::last_write_time(junk, std::chrono::file_clock::from_sys(kMorning + 24h));

  const std::string line = recover();
  // Only the start of the line is compared; the point is which journal was written and which one
  // stays.
  EXPECT_EQ(line.substr(0, line.find(',')), "wrote \"" + out_ + "\": 2 devices");
  EXPECT_EQ(namesLeft(), std::vector<std::string>{"junk.journal"});

  // The second run finds only the unreadable journal and counts it in the error.
  EXPECT_EQ(recover(), "error: no take to recover in \"" + dir_.string() +
                           "\": 1 journal is unreadable (veltro-rec --recover lists them)");
}

TEST_F(Journals, NothingToRecoverIsAnError) {
  EXPECT_EQ(recover(), "error: no take to recover in \"" + dir_.string() + "\"");
  fs::remove(dir_);
  // A missing folder gives the same error as an empty one, and the output is never created.
  EXPECT_EQ(recover(), "error: no take to recover in \"" + dir_.string() + "\"");
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(Journals, AFailedWriteKeepsTheJournal) {
  Take take = twoDeviceTake(kMorning, false);
  const fs::path kept = put("take.journal", encode(take, {kFirstBlock}, true));
  // The writer always fails, so the journal must stay and the error must name it.
  const auto failed = RecoverNewest(dir_, "nowhere/back.mid", [](const std::string& path, const model::Recording&) {
    return Status(Fail("cannot write \"" + path + "\": no such file or directory"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "cannot write \"nowhere/back.mid\": no such file or directory; the take stays in its journal \"" +
                kept.string() + "\"");
  EXPECT_EQ(namesLeft(), std::vector<std::string>{"take.journal"});
}

}  // namespace
}  // namespace veltro::cli
