// veltro-rec's crash journal: a take killed mid-way comes back with
// --recover, and the journal never outlives a take that reached its file.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "cli_support.hpp"

namespace veltro::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every file in the journal folder, hidden ones included; none when the
// folder was never made.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
  return files;
}

// A log line without its "2026/12/16 13:04:05 " prefix.
std::string withoutTime(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

// One note-on a message, each of its own pitch and velocity.
std::vector<Planned> notesEvery(MidiSender* from, Clock::duration step, int count) {
  std::vector<Planned> plan;
  for (int i = 0; i < count; ++i) {
    plan.push_back({from, i * step, {0x90, static_cast<uint8_t>(20 + i), static_cast<uint8_t>(1 + i)}});
  }
  return plan;
}

// The events hold the first events.size() planned messages, in order, at
// their times relative to the first. One JACK period is 5.8 ms; the rest of
// the tolerance is for a loaded machine.
void expectSentInOrder(const std::vector<FileEvent>& events, const std::vector<Planned>& plan) {
  constexpr double kTolerance = 0.030;
  ASSERT_LE(events.size(), plan.size());
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(events[i].type, "note_on");
    EXPECT_EQ(events[i].note, plan[i].bytes[1]);
    EXPECT_EQ(events[i].velocity, plan[i].bytes[2]);
    EXPECT_NEAR(events[i].seconds - events[0].seconds, secondsBetween(plan[0].sent, plan[i].sent), kTolerance);
  }
}

TEST_F(VeltroRec, ATakeKilledMidwayIsRecoveredWithEverythingSentUpToTwoSecondsBeforeTheKill) {
  auto keys = sender("keys");
  const std::string out = path("take.mid");
  auto child = Child::Spawn({kRec, "--bpm", "100", "--metronome-track", out});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("recording from", 30s)) << child->Stderr();
  std::this_thread::sleep_for(100ms);
  std::vector<Planned> plan = notesEvery(keys.get(), 40ms, 100);
  sendPlan(plan);
  child->Signal(SIGKILL);
  const auto killedAt = Clock::now();
  ASSERT_EQ(child->Wait(30s), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(out));
  const auto sentEarly =
      std::count_if(plan.begin(), plan.end(), [&](const Planned& p) { return p.sent < killedAt - 2s; });
  ASSERT_GT(sentEarly, 40);

  const RunResult listing = runRec({"--recover"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  const std::vector<std::string> lines = splitLines(listing.out);
  ASSERT_EQ(lines.size(), 1u) << listing.out;
  const std::vector<std::string> fields = splitTabs(lines[0]);
  ASSERT_EQ(fields.size(), 6u) << lines[0];
  EXPECT_EQ(fs::path(fields[0]).parent_path(), takesDir());
  EXPECT_EQ(fields[3], "\"keys:out\"");
  // A kill can tear the block being written; what came before it is whole.
  EXPECT_TRUE(fields[5] == "clean" || fields[5] == "damaged") << fields[5];

  const std::string back = path("back.mid");
  const RunResult recovered = runRec({"--recover", back});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_NE(recovered.err.find("wrote \"" + back + "\": 1 device, " + fields[4] + ", " + fields[2] + " recorded"),
            std::string::npos)
      << recovered.err;
  EXPECT_TRUE(filesIn(takesDir()).empty());

  const auto file = readMidiFile(back);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->tempo, 600000);  // 100 beats per minute
  ASSERT_EQ(trackNames(*file), (std::vector<std::string>{"", "keys:out", "Metronome"}));
  const std::vector<FileEvent>& events = file->tracks[1].events;
  EXPECT_GE(events.size(), static_cast<size_t>(sentEarly));
  EXPECT_EQ(fields[4], std::to_string(events.size()) + " messages");
  expectSentInOrder(events, plan);
}

TEST_F(VeltroRec, ATakeThatReachesItsFileLeavesNoJournalSoRecoverFindsNothing) {
  auto keys = sender("keys");
  const RunResult before = runRec({"--recover"});
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(before.out, "");
  EXPECT_EQ(ownLines(before.err), "");

  auto child = Child::Spawn({kRec, "--duration", "1", path("take.mid")});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("recording from", 30s)) << child->Stderr();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(keys->Send({0x90, 60, 100}));
  ASSERT_EQ(child->Wait(60s), 0) << child->Stderr();
  EXPECT_TRUE(fs::is_directory(takesDir()));
  EXPECT_TRUE(filesIn(takesDir()).empty());

  const RunResult after = runRec({"--recover"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "");
  EXPECT_EQ(ownLines(after.err), "");

  const RunResult write = runRec({"--recover", path("back.mid")});
  EXPECT_EQ(write.status, 1);
  EXPECT_EQ(ownLines(write.err), "veltro-rec: no take to recover in \"" + takesDir().string() + "\"\n");
  EXPECT_FALSE(fs::exists(path("back.mid")));
}

TEST_F(VeltroRec, AnUnwritableJournalFolderTurnsCrashProtectionOffButTheTakeGoesOn) {
  auto keys = sender("keys");
  // A folder under a regular file cannot be made, not even by root.
  std::ofstream(path("blocker")) << "x";
  const std::string out = path("take.mid");
  auto child = Child::Spawn({kRec, "--duration", "1.5", out}, {"XDG_STATE_HOME=" + path("blocker/state")});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("recording from", 30s)) << child->Stderr();
  std::this_thread::sleep_for(100ms);
  std::vector<Planned> plan = notesEvery(keys.get(), 100ms, 8);
  sendPlan(plan);
  ASSERT_EQ(child->Wait(60s), 0) << child->Stderr();

  // Said once, before recording starts, and nothing else goes wrong.
  std::vector<std::string> lines = splitLines(ownLines(child->Stderr()));
  for (std::string& line : lines) line = withoutTime(line);
  ASSERT_EQ(lines.size(), 3u) << child->Stderr();
  EXPECT_EQ(lines[0], "crash protection is off for this take: create journal folder \"" + path("blocker/state") +
                          "/Veltro/takes\": not a directory");
  EXPECT_EQ(lines[1], "recording from \"keys:out\" into \"" + out + "\"");
  EXPECT_EQ(lines[2].substr(0, lines[2].rfind(", ")), "wrote \"" + out + "\": 1 device, 8 messages");
  const auto file = readMidiFile(out);
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(trackNames(*file), (std::vector<std::string>{"", "keys:out"}));
  ASSERT_EQ(file->tracks[1].events.size(), plan.size());
  expectSentInOrder(file->tracks[1].events, plan);
}

TEST_F(VeltroRec, ATakeThatCouldNotBeSavedAnywhereStaysInItsJournalForRecover) {
  // Nothing, not even root, creates a file in /proc.
  if (const int fd = ::open("/proc/veltro-probe", O_WRONLY | O_CREAT | O_EXCL, 0600); fd >= 0) {
    ::close(fd);
    ::unlink("/proc/veltro-probe");
    GTEST_SKIP() << "/proc takes files here";
  }
  auto keys = sender("keys");
  // Nor can the fallback go to the temporary folder.
  auto child = takeThatLosesItsFolder(*keys, "/proc");
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->Wait(30s), 1) << child->Stderr();

  const std::vector<fs::path> journals = filesIn(takesDir());
  ASSERT_EQ(journals.size(), 1u);
  const std::string err = ownLines(child->Stderr());
  EXPECT_NE(err.find("; the take could not be saved anywhere else either; "), std::string::npos) << err;
  EXPECT_NE(err.find("; it stays in its journal \"" + journals[0].string() +
                     "\" (veltro-rec --recover OUTPUT.mid writes it)\n"),
            std::string::npos)
      << err;

  const std::string back = path("back.mid");
  const RunResult recovered = runRec({"--recover", back});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_TRUE(filesIn(takesDir()).empty());
  expectOnlyKeysNote(back, 65);
}

}  // namespace
}  // namespace veltro::testing
