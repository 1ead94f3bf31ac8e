// veltro-rec run as a child process against a private JACK server, with
// virtual sender ports standing in for keyboards.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cli_support.hpp"

namespace veltro::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two sender ports exist, and --list must print each on its own line with nothing else; the lines
// are sorted first so the check does not depend on the order in which ports are listed.
TEST_F(VeltroRec, ListPrintsEveryInputPortOnALine) {
  auto keys = sender("keys");
  auto pads = sender("pads");
  const RunResult r = runRec({"--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = splitLines(r.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"keys:out", "pads:out"}));
}

TEST_F(VeltroRec, AListThatCannotBeWrittenIsAnErrorWithOneLine) {
  auto keys = sender("keys");
  // Two ways for standard output to refuse the list: a pipe with no reader left, and /dev/full,
  // where every write fails with no space left on device.
  int unread[2];
  ASSERT_EQ(::pipe(unread), 0);
  ::close(unread[0]);  // a pipe whose reader has gone, as after "| true"
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::pair<int, std::string> cases[] = {
      {full, "veltro-rec: cannot write the port list to standard output: no space left on device\n"},
      {unread[1], "veltro-rec: cannot write the port list to standard output: broken pipe\n"},
  };
  // Each case's descriptor is handed to Spawn as the child's output, so the list write meets that
  // failure, and the run must end with status 1 and exactly the one expected line of its own.
  for (const auto& [fd, line] : cases) {
    auto child = Child::Spawn({kRec, "--list"}, {}, fd);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(60s), 1) << line;
    EXPECT_EQ(ownLines(child->Stderr()), line);
  }
  ::close(full);
  ::close(unread[1]);
}

// Six messages spread over the first second on two ports go into a two-second take at 90 BPM in
// 3/4, and the file must hold them at the times the witness heard them.
TEST_F(VeltroRecLongCycles, ATakeOfTwoSecondsHoldsTheSentNotesAtTheirTimes) {
  auto keys = sender("keys");
  auto pads = sender("pads");
  const std::vector<std::string> ports{keys->FullName(), pads->FullName()};
  const std::vector<Planned> plan{
      {keys.get(), 0ms, {0x90, 60, 100}}, {pads.get(), 150ms, {0x90, 36, 90}}, {keys.get(), 400ms, {0x80, 60, 64}},
      {pads.get(), 500ms, {0x80, 36, 0}}, {keys.get(), 800ms, {0x90, 64, 80}}, {keys.get(), 1000ms, {0x80, 64, 0}},
  };
  // sent[p] lists, in order, the bytes expected from ports[p]: four from keys, two from pads,
  // matching the plan.
  const std::vector<std::vector<uint8_t>> sent[] = {{{0x90, 60, 100}, {0x80, 60, 64}, {0x90, 64, 80}, {0x80, 64, 0}},
                                                    {{0x90, 36, 90}, {0x80, 36, 0}}};
  const std::string out = path("take.mid");
  // A take during which a busy machine missed a cycle proves nothing about
  // timing: a client kept from a cycle loses its events, and JACK's clock
  // for a late cycle's frames moves. Such a take is taken again.
  std::string differences;
  // At most three takes; a take is repeated only while its result disagrees and the witness saw
  // xruns.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("take " + std::to_string(attempt));
    auto child = Child::Spawn({kRec, "--bpm", "90", "--time-sig", "3/4", "--duration", "2", out});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitForStderr("recording from", 30s));
    // The line comes once the ports listen; JACK links them from a coming
    // cycle, which the witness's own connections wait for.
    auto witness = MidiWitness::Open(ports);
    ASSERT_NE(witness, nullptr);
    // sendPlan takes a non-const plan, so each attempt sends a fresh copy and plan stays as
    // written.
    std::vector<Planned> take = plan;
    sendPlan(take);
    // The counts are per port in ports order: 4 messages from keys, 2 from pads.
    const bool heardAll = witness->WaitFor({4, 2}, 30s);
    ASSERT_EQ(child->Wait(60s), 0) << child->Stderr();
    EXPECT_GE(child->Ran(), 2s);

    const auto file = readMidiFile(out);
    ASSERT_TRUE(file.has_value());
    // 60,000,000 µs / 90 beats = 666,666.7 µs a quarter, stored as 666667.
    EXPECT_EQ(file->tempo, 666667);  // 90 beats per minute
    EXPECT_EQ(file->meter, "3/4");
    EXPECT_EQ(trackNames(*file), (std::vector<std::string>{"", "keys:out", "pads:out"}));
    differences = differencesFromHeard(*file, ports, *witness);
    // The summary line is checked only when the file matched the witness, since a faltered take
    // may hold a different number of messages.
    if (differences.empty()) {
      EXPECT_NE(child->Stderr().find("wrote \"" + out + "\": 2 devices, 6 messages"), std::string::npos)
          << child->Stderr();
    }
    // asSent holds only when the witness heard every message and each port's bytes equal sent[p]
    // in order.
    bool asSent = heardAll;
    for (std::size_t p = 0; p < ports.size(); ++p) {
      std::vector<std::vector<uint8_t>> heard;
      for (const auto& h : witness->HeardFrom(p)) heard.push_back(h.bytes);
      asSent = asSent && heard == sent[p];
    }
    // Stop on a clean take, or when there were no xruns, because then a mismatch is a real
    // failure; otherwise retry, and the last attempt's differences are checked after the loop.
    if ((asSent && differences.empty()) || witness->Xruns() == 0) {
      EXPECT_TRUE(asSent) << "the witness did not hear what was sent";
      break;
    }
  }
  EXPECT_EQ(differences, "");
}

// For each of SIGINT, SIGTERM and SIGHUP the take must end with status 0 and a file whose tracks
// follow the --ports order, pads before keys.
TEST_F(VeltroRec, ASignalEndsTheTakeCleanlyWithThePortsInTheGivenOrder) {
  auto keys = sender("keys");
  auto pads = sender("pads");
  auto extra = sender("extra");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string out = path(std::string("signal-") + std::to_string(sig) + ".mid");
    auto child = Child::Spawn({kRec, "--ports", "pads:out", "--ports", "keys:out", out});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitForStderr("recording from \"pads:out\", \"keys:out\" into", 30s)) << child->Stderr();
    std::this_thread::sleep_for(100ms);
    // keys' note-on has no note-off, and extra is not among the recorded ports, so its note must
    // appear nowhere.
    ASSERT_TRUE(keys->Send({0x90, 62, 70}));
    ASSERT_TRUE(extra->Send({0x90, 40, 70}));
    std::this_thread::sleep_for(250ms);
    child->Signal(sig);
    ASSERT_EQ(child->Wait(30s), 0) << child->Stderr();

    const auto file = readMidiFile(out);
    ASSERT_TRUE(file.has_value());
    // With no --bpm or --time-sig given, the file holds 500000 µs a quarter (120 BPM) and 4/4.
    EXPECT_EQ(file->tempo, 500000);
    EXPECT_EQ(file->meter, "4/4");
    ASSERT_EQ(trackNames(*file), (std::vector<std::string>{"", "pads:out", "keys:out"}));
    EXPECT_TRUE(file->tracks[1].events.empty());
    // Still down when the signal came: let go at the take's end.
    ASSERT_EQ(file->tracks[2].events.size(), 2u);
    EXPECT_EQ(file->tracks[2].events[0].note, 62);
    EXPECT_EQ(file->tracks[2].events[1].type, "note_off");
    EXPECT_EQ(file->tracks[2].events[1].note, 62);
  }
}

// At 240 BPM a beat is 0.25 s, so one 4/4 bar of count-in is 1 s; with --duration 1 the run lasts
// about 2 s, checked with 100 ms of slack below.
TEST_F(VeltroRec, TheCountInIsNotPartOfTheDurationAndTheMetronomeTrackIsWritten) {
  auto keys = sender("keys");
  const std::string out = path("metro.mid");
  // At 240 beats per minute the bar of count-in lasts 1 s, the take 1 s more.
  auto child = Child::Spawn({kRec, "--metronome", "--metronome-track", "--bpm", "240", "--duration", "1", out});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("recording from \"keys:out\"", 30s)) << child->Stderr();
  const auto recordingSeen = Clock::now();
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(keys->Send({0x90, 67, 100}));
  ASSERT_EQ(child->Wait(60s), 0) << child->Stderr();
  EXPECT_GE(child->Ran(), 1900ms);
  EXPECT_GE(Clock::now() - recordingSeen, 900ms);

  const auto file = readMidiFile(out);
  ASSERT_TRUE(file.has_value());
  // 60,000,000 µs / 240 beats = 250000 µs a quarter.
  EXPECT_EQ(file->tempo, 250000);
  ASSERT_EQ(trackNames(*file), (std::vector<std::string>{"", "keys:out", "Metronome"}));
  ASSERT_EQ(file->tracks[1].events.size(), 2u);  // the note, let go at the take's end
  EXPECT_EQ(file->tracks[1].events[0].note, 67);
  EXPECT_EQ(file->tracks[1].events[1].type, "note_off");
  // The file begins with the count-in bar, and the metronome clicks through it.
  EXPECT_GE(file->tracks[1].events[0].seconds, 1.0);
  ASSERT_FALSE(file->tracks[2].events.empty());
  EXPECT_EQ(file->tracks[2].events[0].seconds, 0.0);
}

// Each bad port or output must fail with status 1, one line, no standard output, and leave dir_
// without any file.
TEST_F(VeltroRec, UnknownPortsAndUnwritableOutputsFailBeforeRecording) {
  auto keys = sender("keys");
  const std::string out = path("take.mid");
  const std::string missingFolder = path("missing/take.mid");
  // A name of 300 characters plus ".mid" is longer than the 255 bytes a file name may have on
  // common Linux file systems.
  const std::string tooLong = path(std::string(300, 'n') + ".mid");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--ports", "keys:out,nosuch:out", out},
       "veltro-rec: unknown MIDI input port \"nosuch:out\" (veltro-rec --list shows them)\n"},
      {{"--ports", "keys", out}, "veltro-rec: unknown MIDI input port \"keys\" (veltro-rec --list shows them)\n"},
      {{missingFolder}, "veltro-rec: cannot write \"" + missingFolder + "\": no such file or directory\n"},
      {{dir_.string()}, "veltro-rec: cannot write \"" + dir_.string() + "\": it is a folder\n"},
      {{tooLong}, "veltro-rec: cannot write \"" + tooLong + "\": file name too long\n"},
  };
  for (const auto& [args, err] : cases) {
    const RunResult r = runRec(args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(ownLines(r.err), err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// No sender is made here, so there is no input port to record from.
TEST_F(VeltroRec, NoPortAtAllIsAnError) {
  const RunResult r = runRec({path("take.mid")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ownLines(r.err), "veltro-rec: no MIDI input ports\n");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Where an ALSA sequencer device exists it could be reached, so the test only runs without one;
// JACK_DEFAULT_SERVER names a server that does not exist, made unique by the process id.
TEST_F(VeltroRec, WithoutAnyMidiSystemListingAndTakesFailWithOneLineSayingWhatWasTried) {
  if (::access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  const std::vector<std::string> nowhere{"JACK_DEFAULT_SERVER=veltro-nowhere-" + std::to_string(::getpid())};
  const std::vector<std::vector<std::string>> runs{
      {"--list"}, {path("take.mid")}, {"--duration", "1", "--ports", "keys:out", path("take.mid")}};
  for (const auto& args : runs) {
    const RunResult r = runRec(args, nowhere);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    // The whole of standard error: no library speaks for itself.
    EXPECT_EQ(r.err, "veltro-rec: no MIDI system could be reached (tried JACK, ALSA sequencer, RtMidi)\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// JACK_DEFAULT_SERVER is read first and written back after the block, so the tests that follow use
// the suite's server again once this test's own server is gone.
TEST_F(VeltroRec, AJackServerKilledAndStartedAgainMidTakeLosesTheDeviceThenRecordsOnIntoItsTrack) {
  const std::string suiteServer = std::getenv("JACK_DEFAULT_SERVER");
  {
    auto server = JackServer::Start();  // this test's own: it will be killed
    ASSERT_NE(server, nullptr);
    auto keys = sender("keys");
    ASSERT_NE(keys, nullptr);
    const std::string out = path("take.mid");
    auto child = Child::Spawn({kRec, "--ports", "keys:out", out});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitForStderr("recording from \"keys:out\" into", 30s)) << child->Stderr();
    // Notes are played before, across and after the restart; the call waits for the child to
    // report the port back and returns what was heard, which must be four messages.
    const auto heard = playAcrossARestart(*server, keys, *child, "back \"keys:out\"; recording on into its track");
    child->Signal(SIGINT);
    ASSERT_EQ(child->Wait(30s), 0) << child->Stderr();

    const std::string err = child->Stderr();
    EXPECT_NE(err.find("lost \"keys:out\"; recording goes on"), std::string::npos) << err;
    // Said once, not once per device or per try.
    EXPECT_EQ(err.find("has gone"), err.rfind("has gone")) << err;
    EXPECT_EQ(keysTrackDiffers(out, heard), "");
    EXPECT_EQ(heard.size(), 4u);
  }
  ::setenv("JACK_DEFAULT_SERVER", suiteServer.c_str(), 1);
}

// Each bad argument must exit 2 with its message followed by the usage line on standard error,
// nothing on standard output, and no file created.
TEST_F(VeltroRec, BadArgumentsExit2WithTheMessageAndAUsageLine) {
  auto keys = sender("keys");
  const std::string usage =
      "usage: veltro-rec [options] OUTPUT.mid | --list | --recover [OUTPUT.mid] | --always DIR | --help | --version\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bpm", "fast", path("a.mid")}, "veltro-rec: invalid --bpm \"fast\": not a number\n"},
      {{"--time-sig", "4/3", path("a.mid")},
       "veltro-rec: invalid --time-sig \"4/3\": the denominator must be 1, 2, 4, 8, 16, 32 or 64\n"},
      {{"--loud", path("a.mid")}, "veltro-rec: unknown option \"--loud\"\n"},
      {{}, "veltro-rec: missing output file\n"},
  };
  for (const auto& [args, err] : cases) {
    const RunResult r = runRec(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, err + usage);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(dir_));

  const RunResult help = runRec({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 tests only whether the help text begins with this line.
  EXPECT_EQ(help.out.rfind("usage: veltro-rec --list\n", 0), 0u) << help.out;
  const RunResult version = runRec({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "veltro-rec 1.0.0\n");
}

// The take's output folder is removed during recording and the temporary folder is path("tmp"), so
// the take must land there as one take.recovered-* file while the run still exits 1.
TEST_F(VeltroRec, AFailedWriteAtTheEndKeepsTheTakeInAFallbackFile) {
  auto keys = sender("keys");
  fs::create_directory(path("tmp"));
  // The output's folder disappears during the take, so the take cannot go
  // beside it either: it ends up in the temporary folder.
  auto child = takeThatLosesItsFolder(*keys, path("tmp"));
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->Wait(30s), 1) << child->Stderr();

  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(path("tmp"))) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  const std::string name = kept[0].filename().string();
  EXPECT_EQ(name.rfind("take.recovered-", 0), 0u) << name;
  EXPECT_NE(child->Stderr().find("; the take was saved to \"" + kept[0].string() + "\"\n"), std::string::npos)
      << child->Stderr();
  EXPECT_FALSE(fs::exists(path("gone/take.mid")));
  // The take is in a file, so its journal is gone.
  EXPECT_TRUE(fs::is_empty(takesDir()));
  expectOnlyKeysNote(kept[0].string(), 65);
}

}  // namespace
}  // namespace veltro::testing
