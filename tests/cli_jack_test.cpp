// veltro-rec run as a child process against a private JACK server, with
// virtual sender ports standing in for keyboards.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.hpp"

extern char** environ;

namespace veltro::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kRec = VELTRO_REC_PATH;

// A child process with its standard output and error collected as they come.
class Child {
 public:
  // env entries ("NAME=value") are added to, or replace, this process's.
  static std::unique_ptr<Child> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::unique_ptr<Child> c(new Child());
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return nullptr;

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& add : env) replaced |= add.substr(0, add.find('=')) == name;
      if (!replaced) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    const int rc = posix_spawn(&c->pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      return nullptr;
    }
    c->started_ = Clock::now();
    c->outReader_ = std::thread(&Child::collect, c.get(), out[0], &c->out_);
    c->errReader_ = std::thread(&Child::collect, c.get(), err[0], &c->err_);
    return c;
  }

  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status (128 + n for a death by signal n); -1 when it had not
  // exited in time, after which it is killed.
  int Wait(std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    int st = 0;
    while (true) {
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        exited_ = true;
        joinReaders();
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    ran_ = Clock::now() - started_;
    joinReaders();
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return 128 + WTERMSIG(st);
  }

  // Valid after Wait.
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }
  Clock::duration Ran() const { return ran_; }

 private:
  Child() = default;

  void collect(int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      into->append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }
  void joinReaders() {
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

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
std::string ownLines(const std::string& err) {
  std::string kept;
  std::stringstream ss(err);
  for (std::string line; std::getline(ss, line);) {
    if (line.empty() || line.rfind("ALSA lib ", 0) == 0 || line.find("::initialize: ") != std::string::npos) continue;
    kept += line + "\n";
  }
  return kept;
}

struct RunResult {
  int status = -1;
  std::string out, err;
};

RunResult runRec(const std::vector<std::string>& args, std::chrono::seconds timeout = 60s) {
  std::vector<std::string> argv{kRec};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Child::Spawn(argv);
  if (!child) return {};
  RunResult r;
  r.status = child->Wait(timeout);
  r.out = child->Stdout();
  r.err = child->Stderr();
  return r;
}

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

constexpr const char* kReader = R"PY(
import sys, mido
f = mido.MidiFile(sys.argv[1])
tempo = 500000
for m in f.tracks[0]:
    if m.type == 'set_tempo': tempo = m.tempo; print('tempo', m.tempo, sep='\t')
    if m.type == 'time_signature': print('meter', '%d/%d' % (m.numerator, m.denominator), sep='\t')
for t in f.tracks:
    print('track', t.name, sep='\t')
    ticks = 0
    for m in t:
        ticks += m.time
        if m.type in ('note_on', 'note_off'):
            print('event', m.type, m.note, m.velocity, '%.6f' % mido.tick2second(ticks, f.ticks_per_beat, tempo), sep='\t')
)PY";

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream ss(line);
  std::string part;
  while (std::getline(ss, part, '\t')) parts.push_back(part);
  return parts;
}

std::optional<MidiFileView> readMidiFile(const std::string& path) {
  auto child = Child::Spawn({"/usr/bin/python3", "-c", kReader, path});
  if (!child || child->Wait(60s) != 0) {
    if (child) std::fprintf(stderr, "mido: %s\n", child->Stderr().c_str());
    return std::nullopt;
  }
  MidiFileView view;
  std::stringstream lines(child->Stdout());
  std::string line;
  while (std::getline(lines, line)) {
    const auto p = splitTabs(line);
    if (p.empty()) continue;
    if (p[0] == "tempo") view.tempo = std::stoi(p.at(1));
    if (p[0] == "meter") view.meter = p.at(1);
    if (p[0] == "track") view.tracks.push_back({p.size() > 1 ? p[1] : "", {}});
    if (p[0] == "event" && !view.tracks.empty()) {
      view.tracks.back().events.push_back({p.at(1), std::stoi(p.at(2)), std::stoi(p.at(3)), std::stod(p.at(4))});
    }
  }
  return view;
}

std::vector<std::string> trackNames(const MidiFileView& v) {
  std::vector<std::string> names;
  for (const auto& t : v.tracks) names.push_back(t.name);
  return names;
}

const FileTrack* trackNamed(const MidiFileView& v, const std::string& name) {
  for (const auto& t : v.tracks) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

class VeltroRec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = JackServer::Start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "no JACK server";
    std::string tmpl = (fs::temp_directory_path() / "veltro-rec-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<MidiSender> sender(const std::string& client) {
    auto s = MidiSender::Open(client, "out");
    EXPECT_NE(s, nullptr) << client;
    return s;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static JackServer* server_;
  fs::path dir_;
};

JackServer* VeltroRec::server_ = nullptr;

// A note message sent at a planned offset; Sent is when it actually left.
struct Planned {
  MidiSender* from;
  Clock::duration at;
  std::vector<uint8_t> bytes;
  Clock::time_point sent{};
};

void sendPlan(std::vector<Planned>& plan) {
  const auto base = Clock::now();
  for (Planned& p : plan) {
    std::this_thread::sleep_until(base + p.at);
    ASSERT_TRUE(p.from->Send(p.bytes));
    p.sent = Clock::now();
  }
}

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

TEST_F(VeltroRec, ListPrintsEveryInputPortOnALine) {
  auto keys = sender("keys");
  auto pads = sender("pads");
  const RunResult r = runRec({"--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::stringstream ss(r.out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"keys:out", "pads:out"}));
}

TEST_F(VeltroRec, ATakeOfTwoSecondsHoldsTheSentNotesAtTheirTimes) {
  auto keys = sender("keys");
  auto pads = sender("pads");
  const std::string out = path("take.mid");
  auto child = Child::Spawn({kRec, "--bpm", "90", "--time-sig", "3/4", "--duration", "2", out});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("recording from", 30s));
  // The line comes once the ports listen; JACK links them from its next cycle.
  std::this_thread::sleep_for(100ms);
  std::vector<Planned> plan{
      {keys.get(), 0ms, {0x90, 60, 100}},   {pads.get(), 150ms, {0x90, 36, 90}}, {keys.get(), 400ms, {0x80, 60, 64}},
      {pads.get(), 500ms, {0x80, 36, 0}},   {keys.get(), 800ms, {0x90, 64, 80}}, {keys.get(), 1000ms, {0x80, 64, 0}},
  };
  sendPlan(plan);
  ASSERT_EQ(child->Wait(60s), 0) << child->Stderr();
  EXPECT_GE(child->Ran(), 2s);
  EXPECT_NE(child->Stderr().find("wrote \"" + out + "\": 2 devices, 6 messages"), std::string::npos)
      << child->Stderr();

  const auto file = readMidiFile(out);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->tempo, 666667);  // 90 beats per minute
  EXPECT_EQ(file->meter, "3/4");
  ASSERT_EQ(file->tracks.size(), 3u);
  const FileTrack* keysTrack = trackNamed(*file, "keys:out");
  const FileTrack* padsTrack = trackNamed(*file, "pads:out");
  ASSERT_NE(keysTrack, nullptr);
  ASSERT_NE(padsTrack, nullptr);

  // Times are compared relative to the first note: the file's zero is the
  // capture's start, which the test cannot see. One JACK period is 5.8 ms;
  // the rest of the tolerance is for a loaded machine.
  constexpr double kTolerance = 0.030;
  std::map<MidiSender*, std::size_t> next;
  const FileEvent* first = nullptr;
  for (const Planned& p : plan) {
    const FileTrack* track = p.from == keys.get() ? keysTrack : padsTrack;
    const std::size_t i = next[p.from]++;
    ASSERT_LT(i, track->events.size()) << track->name;
    const FileEvent& got = track->events[i];
    EXPECT_EQ(got.type, (p.bytes[0] & 0xF0) == 0x90 && p.bytes[2] > 0 ? "note_on" : "note_off");
    EXPECT_EQ(got.note, p.bytes[1]);
    EXPECT_EQ(got.velocity, p.bytes[2]);
    if (first == nullptr) first = &got;
    EXPECT_NEAR(got.seconds - first->seconds, secondsBetween(plan[0].sent, p.sent), kTolerance)
        << "note " << int(p.bytes[1]) << " of " << track->name;
  }
  EXPECT_EQ(keysTrack->events.size(), 4u);
  EXPECT_EQ(padsTrack->events.size(), 2u);
}

TEST_F(VeltroRec, ASignalEndsTheTakeCleanlyWithThePortsInTheGivenOrder) {
  auto keys = sender("keys");
  auto pads = sender("pads");
  auto extra = sender("extra");
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string out = path(sig == SIGINT ? "int.mid" : "term.mid");
    auto child = Child::Spawn({kRec, "--ports", "pads:out", "--ports", "keys:out", out});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitForStderr("recording from \"pads:out\", \"keys:out\" into", 30s)) << child->Stderr();
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(keys->Send({0x90, 62, 70}));
    ASSERT_TRUE(extra->Send({0x90, 40, 70}));
    std::this_thread::sleep_for(250ms);
    child->Signal(sig);
    ASSERT_EQ(child->Wait(30s), 0) << child->Stderr();

    const auto file = readMidiFile(out);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->tempo, 500000);
    EXPECT_EQ(file->meter, "4/4");
    ASSERT_EQ(trackNames(*file), (std::vector<std::string>{"", "pads:out", "keys:out"}));
    EXPECT_TRUE(file->tracks[1].events.empty());
    ASSERT_EQ(file->tracks[2].events.size(), 1u);
    EXPECT_EQ(file->tracks[2].events[0].note, 62);
  }
}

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
  EXPECT_EQ(file->tempo, 250000);
  ASSERT_EQ(trackNames(*file), (std::vector<std::string>{"", "keys:out", "Metronome"}));
  ASSERT_EQ(file->tracks[1].events.size(), 1u);
  EXPECT_EQ(file->tracks[1].events[0].note, 67);
  EXPECT_FALSE(file->tracks[2].events.empty());
}

TEST_F(VeltroRec, UnknownPortsAndUnwritableOutputsFailBeforeRecording) {
  auto keys = sender("keys");
  const std::string out = path("take.mid");
  const std::string missingFolder = path("missing/take.mid");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--ports", "keys:out,nosuch:out", out},
       "veltro-rec: unknown MIDI input port \"nosuch:out\" (veltro-rec --list shows them)\n"},
      {{"--ports", "keys", out}, "veltro-rec: unknown MIDI input port \"keys\" (veltro-rec --list shows them)\n"},
      {{missingFolder}, "veltro-rec: cannot write \"" + missingFolder + "\": no such file or directory\n"},
      {{dir_.string()}, "veltro-rec: cannot write \"" + dir_.string() + "\": it is a folder\n"},
  };
  for (const auto& [args, err] : cases) {
    const RunResult r = runRec(args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(ownLines(r.err), err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(VeltroRec, NoPortAtAllIsAnError) {
  const RunResult r = runRec({path("take.mid")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ownLines(r.err), "veltro-rec: no MIDI input ports\n");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(VeltroRec, BadArgumentsExit2WithTheMessageAndAUsageLine) {
  auto keys = sender("keys");
  const std::string usage = "usage: veltro-rec [options] OUTPUT.mid | --list | --help | --version\n";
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
  EXPECT_EQ(help.out.rfind("usage: veltro-rec --list\n", 0), 0u) << help.out;
  const RunResult version = runRec({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "veltro-rec 1.0.0\n");
}

TEST_F(VeltroRec, AFailedWriteAtTheEndKeepsTheTakeInAFallbackFile) {
  auto keys = sender("keys");
  fs::create_directory(path("gone"));
  fs::create_directory(path("tmp"));
  const std::string out = path("gone/take.mid");
  auto child = Child::Spawn({kRec, out}, {"TMPDIR=" + path("tmp")});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("recording from", 30s)) << child->Stderr();
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(keys->Send({0x90, 65, 99}));
  std::this_thread::sleep_for(250ms);
  // The output's folder disappears during the take, so the take cannot go
  // beside it either: it ends up in the temporary folder.
  fs::remove_all(path("gone"));
  child->Signal(SIGINT);
  ASSERT_EQ(child->Wait(30s), 1) << child->Stderr();

  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(path("tmp"))) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  const std::string name = kept[0].filename().string();
  EXPECT_EQ(name.rfind("take.recovered-", 0), 0u) << name;
  EXPECT_NE(child->Stderr().find("; the take was saved to \"" + kept[0].string() + "\"\n"), std::string::npos)
      << child->Stderr();
  EXPECT_FALSE(fs::exists(out));

  const auto file = readMidiFile(kept[0].string());
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(trackNames(*file), (std::vector<std::string>{"", "keys:out"}));
  ASSERT_EQ(file->tracks[1].events.size(), 1u);
  EXPECT_EQ(file->tracks[1].events[0].note, 65);
}

}  // namespace
}  // namespace veltro::testing
