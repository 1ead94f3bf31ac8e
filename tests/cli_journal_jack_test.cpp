// veltro-rec's crash journal: a take killed mid-way comes back with
// --recover, and the journal never outlives a take that reached its file.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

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

// The witness heard the plan's notes, each once, in order.
bool heardAsPlanned(const MidiWitness& witness, const std::vector<Planned>& plan) {
  const std::vector<MidiWitness::Heard> heard = witness.HeardFrom(0);
  if (heard.size() != plan.size()) return false;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (heard[i].bytes != plan[i].bytes) return false;
  }
  return true;
}

// veltro-rec started with argv and env, once it records, with count notes
// of `from` played into it step apart, heard by a witness.
struct WitnessedRun {
  std::unique_ptr<Child> child;
  std::unique_ptr<MidiWitness> witness;
  std::vector<Planned> plan;
  std::string failed;  // what did not start; empty when everything did
};

WitnessedRun playInto(const std::vector<std::string>& argv, const std::vector<std::string>& env, MidiSender* from,
                      Clock::duration step, int count) {
  WitnessedRun run;
  run.child = Child::Spawn(argv, env);
  EXPECT_NE(run.child, nullptr);
  if (!run.child) {
    run.failed = "no veltro-rec";
    return run;
  }
  EXPECT_TRUE(run.child->WaitForStderr("recording from", 30s)) << run.child->Stderr();
  run.witness = MidiWitness::Open({from->FullName()});
  EXPECT_NE(run.witness, nullptr);
  if (!run.witness) {
    run.failed = "no witness";
    return run;
  }
  run.plan = notesEvery(from, step, count);
  sendPlan(run.plan);
  run.witness->WaitFor({run.plan.size()}, 30s);
  return run;
}

// A take during which a busy machine missed a cycle proves nothing about
// timing: a client kept from a cycle loses its events, and JACK's clock for
// a late cycle's frames moves. Such a take is taken again, at most three
// times in all; returns the last take's differences from what was heard.
std::string steadyTake(const std::function<std::string(bool& faltered)>& take) {
  std::string differences;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("take " + std::to_string(attempt));
    bool faltered = false;
    differences = take(faltered);
    if (differences.empty() || !faltered || ::testing::Test::HasFatalFailure()) break;
  }
  return differences;
}

TEST_F(VeltroRecLongCycles, ATakeKilledMidwayIsRecoveredWithEverythingSentUpToTwoSecondsBeforeTheKill) {
  auto keys = sender("keys");
  const std::string out = path("take.mid");
  const std::string back = path("back.mid");
  const std::string differences = steadyTake([&](bool& faltered) -> std::string {
    std::filesystem::remove(back);
    WitnessedRun run = playInto({kRec, "--bpm", "100", "--metronome-track", out}, {}, keys.get(), 40ms, 100);
    if (!run.failed.empty()) return run.failed;
    auto& [child, witness, plan, failed] = run;
    faltered = witness->Xruns() > 0;
    child->Signal(SIGKILL);
    const auto killedAt = Clock::now();
    EXPECT_EQ(child->Wait(30s), 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(out));
    const auto sentEarly =
        std::count_if(plan.begin(), plan.end(), [&](const Planned& p) { return p.sent < killedAt - 2s; });
    EXPECT_GT(sentEarly, 40);

    const RunResult listing = runRec({"--recover"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    const std::vector<std::string> lines = splitLines(listing.out);
    EXPECT_EQ(lines.size(), 1u) << listing.out;
    if (lines.size() != 1) return "no journal";
    const std::vector<std::string> fields = splitTabs(lines[0]);
    EXPECT_EQ(fields.size(), 6u) << lines[0];
    if (fields.size() != 6) return "a journal line of " + std::to_string(fields.size()) + " fields";
    EXPECT_EQ(fs::path(fields[0]).parent_path(), takesDir());
    EXPECT_EQ(fields[3], "\"keys:out\"");
    // A kill can tear the block being written; what came before it is whole.
    EXPECT_TRUE(fields[5] == "clean" || fields[5] == "damaged") << fields[5];

    const RunResult recovered = runRec({"--recover", back});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_NE(recovered.err.find("wrote \"" + back + "\": 1 device, " + fields[4] + ", " + fields[2] + " recorded"),
              std::string::npos)
        << recovered.err;
    EXPECT_TRUE(filesIn(takesDir()).empty());

    const auto file = readMidiFile(back);
    EXPECT_TRUE(file.has_value());
    if (!file) return "no recovered file";
    EXPECT_EQ(file->tempo, 600000);  // 100 beats per minute
    EXPECT_EQ(trackNames(*file), (std::vector<std::string>{"", "keys:out", "Metronome"}));
    const FileTrack* track = trackNamed(*file, "keys:out");
    const std::size_t inFile = track == nullptr ? 0 : track->events.size() - ReleasedAtEnd(*track);
    EXPECT_EQ(fields[4], std::to_string(inFile) + " messages");
    std::string differences = differencesFromHeard(*file, {keys->FullName()}, *witness, true);
    if (inFile < static_cast<std::size_t>(sentEarly)) {
      differences += std::to_string(inFile) + " messages recovered of " + std::to_string(sentEarly) +
                     " sent two seconds before the kill\n";
    }
    if (!faltered) {
      EXPECT_TRUE(heardAsPlanned(*witness, plan)) << "the witness did not hear what was sent";
    }
    return differences;
  });
  EXPECT_EQ(differences, "");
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

TEST_F(VeltroRecLongCycles, AnUnwritableJournalFolderTurnsCrashProtectionOffButTheTakeGoesOn) {
  auto keys = sender("keys");
  // A folder under a regular file cannot be made, not even by root.
  std::ofstream(path("blocker")) << "x";
  const std::string out = path("take.mid");
  const std::string differences = steadyTake([&](bool& faltered) -> std::string {
    WitnessedRun run =
        playInto({kRec, "--duration", "1.5", out}, {"XDG_STATE_HOME=" + path("blocker/state")}, keys.get(), 100ms, 8);
    if (!run.failed.empty()) return run.failed;
    auto& [child, witness, plan, failed] = run;
    faltered = witness->Xruns() > 0;
    EXPECT_EQ(child->Wait(60s), 0) << child->Stderr();

    // Said once, before recording starts, and nothing else goes wrong.
    std::vector<std::string> lines = splitLines(ownLines(child->Stderr()));
    for (std::string& line : lines) line = withoutTime(line);
    EXPECT_EQ(lines.size(), 3u) << child->Stderr();
    if (lines.size() != 3) return "not three lines on standard error";
    EXPECT_EQ(lines[0], "crash protection is off for this take: create journal folder \"" + path("blocker/state") +
                            "/Veltro/takes\": not a directory");
    EXPECT_EQ(lines[1], "recording from \"keys:out\" into \"" + out + "\"");
    const auto file = readMidiFile(out);
    EXPECT_TRUE(file.has_value());
    if (!file) return "no file";
    EXPECT_EQ(trackNames(*file), (std::vector<std::string>{"", "keys:out"}));
    const std::string differences = differencesFromHeard(*file, {keys->FullName()}, *witness);
    if (!faltered) {
      EXPECT_TRUE(heardAsPlanned(*witness, plan)) << "the witness did not hear what was sent";
    }
    if (differences.empty()) {
      EXPECT_EQ(lines[2].substr(0, lines[2].rfind(", ")), "wrote \"" + out + "\": 1 device, 8 messages");
    }
    return differences;
  });
  EXPECT_EQ(differences, "");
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
