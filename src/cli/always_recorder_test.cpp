/*
 * Tests of AlwaysRecorder that drive it with made-up times: each message is fed at T0 plus an
 * offset, and WallAt maps those times onto the whole-second wall time W0, so file names do not
 * depend on the real clocks. Each test works in its own temporary root. Written files are checked
 * byte for byte against what the exporter makes of the same tracks, and the journals folder is
 * checked for what is left in it. The cases cover splitting by the gap, recovery after a run ends
 * unwritten, retries, performances reported lost, a process killed at each step of writing,
 * leftovers in the folder, and the checks made on the folder itself.
 */
#include "cli/always_recorder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "capture/performance_file.hpp"
#include "cli/always.hpp"
#include "export/export.hpp"
#include "journal/recovery.hpp"

namespace veltro::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Any fixed steady instant serves as the origin; every fed time is T0 plus the offset in a Sent.
const Steady::time_point T0{std::chrono::hours(1000)};
// On a whole second, so that what begins within 1 s of it shares its name.
const std::chrono::system_clock::time_point W0{std::chrono::seconds(1'800'000'000)};

// Passed as WallAt: a performance that starts at T0 + 500ms is named after W0 + 500ms, the same
// second as one that starts at T0.
std::chrono::system_clock::time_point wallAt(Steady::time_point t) {
  return W0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - T0);
}

// The whole file read in binary mode; a file that cannot be opened reads as an empty string.
std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sorted so that comparisons do not depend on directory order; the error_code form gives an empty
// list for a missing folder instead of throwing.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

struct Sent {
  std::string port;
  std::chrono::milliseconds at;
  midi::Message message;
};

// A file as the exporter writes a take of these tracks at 120 BPM in 4/4.
struct Track {
  std::string port;
  std::vector<std::pair<std::chrono::milliseconds, midi::Message>> events;
};
// Event times are relative to the performance's start, and the order of the tracks follows the
// order of the vector. The file is written into the scratch folder, read back and removed, so it
// never shows up in a listing of the performances folder.
std::string expectedFile(const fs::path& scratch, const std::vector<Track>& tracks) {
  std::vector<std::string> names;
  for (const Track& t : tracks) names.push_back(t.port);
  model::Recording r = model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, names);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    for (const auto& [at, m] : tracks[i].events) r.Append(static_cast<int64_t>(i), at, m);
  }
  const fs::path p = scratch / "expected.mid";
  EXPECT_TRUE(smfexport::Write(p.string(), r).has_value());
  std::string bytes = contentOf(p);
  fs::remove(p);
  return bytes;
}

// Each test gets a fresh mkdtemp root, so folder names and journals never carry over between
// tests; TearDown removes the whole root, ignoring errors.
class AlwaysRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "veltro-always-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(folder());
    fs::create_directories(scratch());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path folder() const { return root_ / "performances"; }
  fs::path journals() const { return root_ / "journals"; }
  fs::path scratch() const { return root_ / "scratch"; }

  // Gap and RetryEvery are both 1 s, so a performance ending at offset 100ms is due at 1100ms and
  // a failed write is retried at 2100ms. SysEx and AtStep keep their defaults.
  static AlwaysOptions options(const fs::path& folder) {
    return {.Folder = folder,
            .Gap = 1s,
            .Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4},
            .WallAt = wallAt,
            .OnChange = {},
            .RetryEvery = 1s};
  }
  // Port registers a name the first time it is seen, so the order of the tracks follows the order
  // in which ports first appear in the list.
  static void feed(AlwaysRecorder& rec, const std::vector<Sent>& sent) {
    for (const Sent& s : sent) rec.Feed(rec.Port(s.port), T0 + s.at, s.message);
  }

  fs::path root_;
};

// With a 200ms gap: the last note-off is at 100ms and the clock messages do not count, so the
// first performance ends at 100 + 200 = 300ms.
TEST_F(AlwaysRecorderTest, EachPerformanceGoesToAFileOfItsOwnNamedByItsStartOnceTheGapHasPassed) {
  auto journal = journal::Journal::New({.Dir = journals(), .OnFailure = {}});
  AlwaysOptions o = options(folder());
  o.Gap = 200ms;
  AlwaysRecorder rec(o, journal);
  const midi::Message clock{0xF8}, sensing{0xFE};
  std::vector<Sent> first = {
      {"keys", 0ms, {0x90, 0x3C, 0x64}},
      {"keys", 100ms, {0x80, 0x3C, 0x40}},
  };
  // Clock and active sensing run on through the silence without prolonging
  // the performance.
  for (auto t = 120ms; t <= 280ms; t += 20ms) first.push_back({"keys", t, t == 200ms ? sensing : clock});
  feed(rec, first);
  EXPECT_EQ(rec.Deadline(), T0 + 300ms);

  // One millisecond before the deadline nothing is due, and the folder stays empty.
  const auto early = rec.Poll(T0 + 299ms);
  EXPECT_TRUE(early.empty());
  EXPECT_TRUE(namesIn(folder()).empty());

  // A clock message after the performance has ended starts no new one, and the Poll at 350ms
  // writes exactly the first performance.
  feed(rec, {{"keys", 320ms, clock}});
  const auto written = rec.Poll(T0 + 350ms);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0].Failure.has_value());
  const std::string firstName = capture::PerformanceFileName(W0);
  EXPECT_EQ(written[0].Path, folder() / firstName);
  EXPECT_EQ(FormatWrittenPerformance(written[0]),
            "wrote \"" + (folder() / firstName).string() + "\": 1 device, 2 messages, 00:00.1");
  EXPECT_EQ(rec.Deadline(), std::nullopt);

  // Begun within the same second as the first: the name takes a suffix. A
  // port first heard now comes after the others; notes less than the gap
  // apart stay in one performance, which a stop writes at once, letting go
  // of the note still down.
  feed(rec, {
                {"pads", 500ms, {0x99, 0x24, 0x50}},
                {"pads", 600ms, {0x89, 0x24, 0x00}},
                {"keys", 700ms, {0x90, 0x40, 0x64}},
            });
  const auto last = rec.Finish();
  ASSERT_EQ(last.size(), 1u);
  // The second performance starts at 500ms, the same wall second as the first, so its name takes
  // suffix 2. Its keys track comes first because "keys" was registered earlier, and its events sit
  // at 700 − 500 = 200ms.
  const std::string secondName = capture::PerformanceFileName(W0 + 500ms, 2);
  EXPECT_EQ(last[0].Path, folder() / secondName);

  EXPECT_EQ(namesIn(folder()), (std::vector<std::string>{firstName, secondName}));
  EXPECT_EQ(contentOf(folder() / firstName),
            expectedFile(scratch(), {{"keys", {{0ms, {0x90, 0x3C, 0x64}}, {100ms, {0x80, 0x3C, 0x40}}}}}));
  EXPECT_EQ(contentOf(folder() / secondName),
            expectedFile(scratch(), {{"keys", {{200ms, {0x90, 0x40, 0x64}}, {200ms, {0x80, 0x40, 0x00}}}},
                                     {"pads", {{0ms, {0x99, 0x24, 0x50}}, {100ms, {0x89, 0x24, 0x00}}}}}));
  // Every performance reached its file, so no journal is left.
  journal->Flush();
  EXPECT_TRUE(namesIn(journals()).empty());
}

// "silent" is registered but never plays; the block below ends with no Poll or Finish, so only the
// flushed journal holds the performance.
TEST_F(AlwaysRecorderTest, APerformanceCutShortIsInItsJournalAndRecoveryWritesItWithoutItsSilentPorts) {
  {
    auto journal = journal::Journal::New({.Dir = journals(), .OnFailure = {}});
    AlwaysRecorder rec(options(folder()), journal);
    rec.Port("silent");
    feed(rec, {
                  {"keys", 0ms, {0x90, 0x3C, 0x64}},
                  {"keys", 10ms, {0xF8}},
                  {"keys", 100ms, {0xB0, 0x40, 0x7F}},
                  {"keys", 250ms, {0x80, 0x3C, 0x40}},
              });
    journal->Flush();
    // The recorder and its journal end without writing: as after a kill.
  }
  EXPECT_TRUE(namesIn(folder()).empty());
  ASSERT_EQ(namesIn(journals()).size(), 1u);

  // A second run over the same journals folder: Recover alone must produce the file, its log line,
  // and the removal of the journal.
  AlwaysRecorder next(options(folder()), journal::Journal::New({.Dir = journals(), .OnFailure = {}}));
  const std::vector<std::string> lines = next.Recover(journals());
  const std::vector<std::string> files = namesIn(folder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{"wrote \"" + (folder() / files[0]).string() +
                                             "\": 1 device, 4 messages, 00:00.2, recovered from a run cut short"}));
  // The pedal the kill left down is let go at the end.
  EXPECT_EQ(contentOf(folder() / files[0]), expectedFile(scratch(), {{"keys",
                                                                      {{0ms, {0x90, 0x3C, 0x64}},
                                                                       {100ms, {0xB0, 0x40, 0x7F}},
                                                                       {250ms, {0x80, 0x3C, 0x40}},
                                                                       {250ms, {0xB0, 0x40, 0x00}}}}}));
  EXPECT_TRUE(namesIn(journals()).empty());
}

// Uses the 1 s retry interval that options() sets.
std::vector<std::string> describe(const std::vector<AlwaysWritten>& written, bool final) {
  std::vector<std::string> lines;
  for (const AlwaysWritten& w : written) lines.push_back(DescribeWritten(w, 1s, final));
  return lines;
}

// The folder "later" does not exist yet, so every write fails until it is created.
TEST_F(AlwaysRecorderTest, APerformanceThatCannotBeWrittenIsKeptAndTriedAgainUntilItIsInItsFile) {
  auto journal = journal::Journal::New({.Dir = journals(), .OnFailure = {}});
  const fs::path later = root_ / "later";
  AlwaysRecorder rec(options(later), journal);
  feed(rec, {{"keys", 0ms, {0x90, 0x3C, 0x64}}, {"keys", 100ms, {0x80, 0x3C, 0x40}}});
  const std::string failed = "cannot write a performance into \"" + later.string() + "\": no such file or directory";
  // First attempt at 1100ms (100ms plus the 1 s gap): its failure is the only one reported.
  EXPECT_EQ(describe(rec.Poll(T0 + 1100ms), false),
            (std::vector<std::string>{failed + "; the performance is kept and the write tried again every 1 s"}));
  EXPECT_EQ(rec.Unwritten(), 1u);
  // The next try is due a second later; failing again is no news.
  EXPECT_EQ(rec.Deadline(), T0 + 2100ms);
  // The second attempt, at 2100ms, fails without a report; the journal stays because the
  // performance is still unwritten.
  EXPECT_TRUE(rec.Poll(T0 + 2099ms).empty());
  EXPECT_TRUE(rec.Poll(T0 + 2100ms).empty());
  journal->Flush();
  EXPECT_EQ(namesIn(journals()).size(), 1u);

  // Once the folder exists, the third attempt, at 3100ms, succeeds. That empties unwritten_,
  // clears the deadline and removes the journal.
  fs::create_directories(later);
  const std::string name = capture::PerformanceFileName(W0);
  EXPECT_EQ(describe(rec.Poll(T0 + 3100ms), false),
            (std::vector<std::string>{"wrote \"" + (later / name).string() +
                                      "\": 1 device, 2 messages, 00:00.1, at the 3rd attempt"}));
  EXPECT_EQ(rec.Unwritten(), 0u);
  EXPECT_EQ(rec.Deadline(), std::nullopt);
  EXPECT_EQ(namesIn(later), (std::vector<std::string>{name}));
  journal->Flush();
  EXPECT_TRUE(namesIn(journals()).empty());
}

// The first performance fails at the 1100ms Poll; the pads note at 2000ms starts a second one that
// is still in progress when Finish is called.
TEST_F(AlwaysRecorderTest, WhatIsStillNotWrittenAtTheStopIsReportedAndStaysInItsJournal) {
  auto journal = journal::Journal::New({.Dir = journals(), .OnFailure = {}});
  const fs::path missing = root_ / "missing";
  AlwaysRecorder rec(options(missing), journal);
  feed(rec, {{"keys", 0ms, {0x90, 0x3C, 0x64}}});
  rec.Port("pads");
  rec.Feed(rec.Port("keys"), T0 + 100ms, {0x80, 0x3C, 0x40});
  ASSERT_EQ(rec.Poll(T0 + 1100ms).size(), 1u);
  feed(rec, {{"pads", 2000ms, {0x99, 0x24, 0x50}}});
  const std::string failed = "cannot write a performance into \"" + missing.string() + "\": no such file or directory";
  // Finish fails both with final set, so each is reported as kept in its journal: two unwritten,
  // two journals.
  EXPECT_EQ(describe(rec.Finish(), true),
            (std::vector<std::string>{failed + "; the performance stays in its journal for the next run",
                                      failed + "; the performance stays in its journal for the next run"}));
  EXPECT_EQ(rec.Unwritten(), 2u);
  EXPECT_EQ(namesIn(journals()).size(), 2u);

  AlwaysOptions unjournaled = options(missing);
  // With no journal, a failed final write means the performance is lost.
  AlwaysRecorder bare(unjournaled, nullptr);
  feed(bare, {{"keys", 0ms, {0x90, 0x3C, 0x64}}});
  EXPECT_EQ(describe(bare.Finish(), true),
            (std::vector<std::string>{failed + "; the performance is lost: it has no journal"}));

  // Nor has one whose journal failed.
  AlwaysRecorder lost(options(missing), journal);
  feed(lost, {{"keys", 0ms, {0x90, 0x3C, 0x64}}});
  // Current() is the take the shared journal holds for lost's performance; marking it failed makes
  // the report the same as with no journal at all.
  lost.JournalFailed(*journal->Current());
  EXPECT_EQ(describe(lost.Finish(), true),
            (std::vector<std::string>{failed + "; the performance is lost: it has no journal"}));
}

// A run killed at each step of writing a file: the next run leaves the
// performance in exactly one complete file, and no journal nor temporary
// file behind.
TEST_F(AlwaysRecorderTest, AKillWhileAFileIsWrittenLeavesThePerformanceInOneCompleteFileAfterTheNextRun) {
  // Computed in the parent before forking; each child is killed at its step before it can compare
  // anything.
  const std::string want =
      expectedFile(scratch(), {{"keys", {{0ms, {0x90, 0x3C, 0x64}}, {100ms, {0x80, 0x3C, 0x40}}}}});
  // One forked run for each write step at which AtStep kills the process.
  for (const std::string step : {"filled", "linked"}) {
    SCOPED_TRACE(step);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      AlwaysOptions o = options(folder());
      // SIGKILL at that step stands in for a crash: no destructors run and nothing is flushed
      // after that point.
      o.AtStep = [&](std::string_view at) {
        if (at == step) ::raise(SIGKILL);
      };
      auto journal = journal::Journal::New({.Dir = journals(), .OnFailure = {}});
      AlwaysRecorder rec(o, journal);
      feed(rec, {{"keys", 0ms, {0x90, 0x3C, 0x64}}, {"keys", 100ms, {0x80, 0x3C, 0x40}}});
      // As after the gap: the journal is on the disk by then.
      journal->Flush();
      rec.Finish();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Proves the step was reached; an _exit(0) would mean the write finished without passing
    // through it.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // No name in the folder shows less than the whole performance.
    for (const std::string& n : namesIn(folder())) {
      if (n.ends_with(".mid")) {
        EXPECT_EQ(contentOf(folder() / n), want) << n;
      }
    }

    // Recover plus Finish must leave exactly one complete file, whether it was written before the
    // kill or from the journal now.
    AlwaysRecorder next(options(folder()), journal::Journal::New({.Dir = journals(), .OnFailure = {}}));
    next.Recover(journals());
    EXPECT_EQ(next.Finish().size(), 0u);
    // Written before the kill, or from its journal now.
    const std::vector<std::string> names = namesIn(folder());
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    EXPECT_TRUE(names[0].starts_with("veltro-") && names[0].ends_with(".mid")) << names[0];
    EXPECT_EQ(contentOf(folder() / names[0]), want);
    EXPECT_TRUE(namesIn(journals()).empty());
    // Empties the folder so the next step starts out the same, with no name collision or suffix.
    fs::remove(folder() / names[0]);
  }
}

// What an earlier version left when killed while writing: an empty file
// under the performance's name and its content in a hidden temporary file,
// the performance still in its journal.
TEST_F(AlwaysRecorderTest, AnEmptyClaimAndItsTemporaryFileLeftByAnEarlierVersionGiveWayToTheJournalsPerformance) {
  {
    auto journal = journal::Journal::New({.Dir = journals(), .OnFailure = {}});
    AlwaysRecorder rec(options(folder()), journal);
    feed(rec, {{"keys", 0ms, {0x90, 0x3C, 0x64}}, {"keys", 100ms, {0x80, 0x3C, 0x40}}});
    journal->Flush();
  }
  const std::string want =
      expectedFile(scratch(), {{"keys", {{0ms, {0x90, 0x3C, 0x64}}, {100ms, {0x80, 0x3C, 0x40}}}}});
  // An empty .mid file and a hidden .tmp file holding the full content, beside the journal the
  // block above left.
  std::ofstream(folder() / "veltro-20240305-100000.mid").close();
  std::ofstream(folder() / ".veltro-20240305-100000.mid.0123abcd.tmp") << want;

  // Recovery must end with exactly one file, holding the whole performance, and no journal.
  AlwaysRecorder next(options(folder()), journal::Journal::New({.Dir = journals(), .OnFailure = {}}));
  next.Recover(journals());
  const std::vector<std::string> names = namesIn(folder());
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  EXPECT_EQ(contentOf(folder() / names[0]), want);
  EXPECT_TRUE(namesIn(journals()).empty());
}

// An existing folder passes (expected text empty); a missing path and a regular file each give
// their own message.
TEST(CheckFolderWritable, RefusesWhatIsNoFolderToWriteInto) {
  std::string tmpl = (fs::temp_directory_path() / "veltro-always-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  {
    std::ofstream(dir / "file") << "x";
  }
  const std::pair<fs::path, std::string> cases[] = {
      {dir, ""},
      {dir / "missing", "folder \"" + (dir / "missing").string() + "\" does not exist"},
      {dir / "file", "\"" + (dir / "file").string() + "\" is not a folder"},
  };
  for (const auto& [path, want] : cases) {
    const Status st = CheckFolderWritable(path);
    EXPECT_EQ(st ? std::string() : st.error().Text(), want) << path;
  }
  fs::remove_all(dir);
}

// The driver factory only records that it was called; a folder that does not exist must end the
// run with kExitError before the factory is ever called.
TEST(RunAlways, AFolderItCannotWriteIntoIsRefusedBeforeAnyMIDISystemIsOpened) {
  Options o;
  o.Cmd = Command::Always;
  o.Folder = (fs::temp_directory_path() / "veltro-always-no-such-folder").string();
  bool opened = false;
  const int status = RunAlways(o, [&]() -> Result<std::unique_ptr<::midi::drivers::Driver>> {
    opened = true;
    return Fail("no MIDI system");
  });
  EXPECT_EQ(status, kExitError);
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace veltro::cli
