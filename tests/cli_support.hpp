#pragma once

// veltro-rec run as a child process against a private JACK server, with
// virtual sender ports standing in for keyboards, and its files read back
// by mido.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.hpp"
#include "midi_witness.hpp"
#include "temp_dir.hpp"

namespace veltro::testing {

using Clock = std::chrono::steady_clock;

inline const std::string kRec = VELTRO_REC_PATH;

// A child process with its standard output and error collected as they come.
class Child {
 public:
  // env entries ("NAME=value") are added to, or replace, this process's.
  // stdoutFd: where its standard output goes instead of being collected.
  static std::unique_ptr<Child> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                                      int stdoutFd = -1);
  ~Child();

  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int sig);

  // The exit status (128 + n for a death by signal n); -1 when it had not
  // exited in time, after which it is killed.
  int Wait(std::chrono::seconds timeout);

  // Valid after Wait.
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }
  Clock::duration Ran() const { return ran_; }

 private:
  Child() = default;
  void collect(int fd, std::string* into);
  void joinReaders();

  pid_t pid_ = -1;
  bool exited_ = false;
  Clock::time_point started_;
  Clock::duration ran_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// Standard error without the lines that the MIDI and audio backends print
// while they probe the systems this machine lacks (no ALSA sequencer here).
std::string ownLines(const std::string& err);

struct RunResult {
  int status = -1;
  std::string out, err;
};

// veltro-rec with these arguments, run to its end.
RunResult runRec(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 std::chrono::seconds timeout = std::chrono::seconds(60));

// A MIDI file as mido reads it back: the conductor's tempo and meter, and per
// track its name and its channel messages with their times in seconds.
struct FileEvent {
  std::string type;
  int note = 0;
  int velocity = 0;
  double seconds = 0;
};
struct FileTrack {
  std::string name;
  std::vector<FileEvent> events;
};
struct MidiFileView {
  int tempo = 0;
  std::string meter;
  std::vector<FileTrack> tracks;
};

std::optional<MidiFileView> readMidiFile(const std::string& path);
// The file holds one device track, "keys:out", with one note of this pitch.
void expectOnlyKeysNote(const std::string& path, int note);
std::vector<std::string> trackNames(const MidiFileView& v);
const FileTrack* trackNamed(const MidiFileView& v, const std::string& name);

std::vector<std::string> splitTabs(const std::string& line);
std::vector<std::string> splitLines(const std::string& text);

// A note message sent at a planned offset; Sent is when it actually left.
struct Planned {
  MidiSender* from;
  Clock::duration at;
  std::vector<uint8_t> bytes;
  Clock::time_point sent{};
};

void sendPlan(std::vector<Planned>& plan);

double secondsBetween(Clock::time_point a, Clock::time_point b);

// The note-offs of velocity 0 at a track's last instant, at its end: what a
// take let go of when it ended with it still down.
std::size_t ReleasedAtEnd(const FileTrack& track);

// The file's tracks for ports against what the witness heard from them (its
// source i being ports[i]): the same notes in order, each at the distance
// from ports[0]'s first that JACK's clock gave their frames. The input
// stamps each message from its frame and the file rounds each time to one
// of its ticks (480 a quarter note), so a distance strays by under a tick.
// With atMost, a track may hold fewer messages than heard (a killed take).
// Returns the differences, one a line; empty when the file is as heard.
std::string differencesFromHeard(const MidiFileView& file, const std::vector<std::string>& ports,
                                 const MidiWitness& witness, bool atMost = false);

// The note messages of a track as bytes on channel 1, as a witness hears them.
std::vector<std::vector<uint8_t>> noteBytes(const FileTrack& track);

// "" when the file at path holds one device track, "keys:out", with exactly
// the heard messages; else what differs.
std::string keysTrackDiffers(const std::string& path, const std::vector<std::vector<uint8_t>>& heard);

// A keyboard "keys:out" plays a note on server, whose JACK_DEFAULT_SERVER the
// child records from; the server is killed (the child says once that its MIDI
// system has gone) and started again under its name with a keyboard of the
// same name, which plays another note once the child says backLine. keys is
// the first keyboard and becomes the second. Returns what witnesses on both
// servers heard, in order.
std::vector<std::vector<uint8_t>> playAcrossARestart(JackServer& server, std::unique_ptr<MidiSender>& keys,
                                                     Child& child, const std::string& backLine);

// One JACK server for the suite; per test a folder for files and a state
// folder of its own, so no take journal reaches the real home.
class VeltroRec : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  std::unique_ptr<MidiSender> sender(const std::string& client);
  // A take of one note from keys into gone/take.mid, whose folder vanishes
  // before the take ends with SIGINT, so the output cannot be written nor
  // its fallback beside it; tmpDir is the temporary folder for the next
  // fallback. The child is returned running its save; null on a failure.
  std::unique_ptr<Child> takeThatLosesItsFolder(MidiSender& keys, const std::string& tmpDir);
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Where veltro-rec keeps its take journals in this test.
  std::filesystem::path takesDir() const { return state_ / "Veltro" / "takes"; }

  static JackServer* server_;
  TempDir dirTemp_, stateTemp_;
  std::filesystem::path dir_ = dirTemp_.Path();
  std::filesystem::path state_ = stateTemp_.Path();
};

// The same on a server whose cycles last 46 ms, for takes judged on JACK's
// clock: a client that a busy machine keeps from its cycle loses the
// cycle's events and moves JACK's clock for its frames, and a scheduler's
// delay costs a long cycle far more seldom than a short one. Nothing the
// timing judges depends on the period: the file's times come from frames.
class VeltroRecLongCycles : public VeltroRec {
 protected:
  static void SetUpTestSuite();
};

}  // namespace veltro::testing
