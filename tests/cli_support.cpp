/*
 * Runs veltro-rec and helper programs as child processes and reads back what they produce.
 * Child::Spawn starts a process with a merged environment and two pipes, and two reader threads
 * append its standard output and error under one mutex, waking WaitForStderr as text arrives. Wait
 * reaps the child and joins the readers, so Stdout and Stderr are complete only after it.
 * readMidiFile runs python3 with mido on a take and parses its tab-separated lines into a
 * MidiFileView, which differencesFromHeard, keysTrackDiffers and expectOnlyKeysNote check against
 * messages sent or heard by a MidiWitness. The VeltroRec fixtures share one JACK server per suite
 * and give each test its own state and config folders.
 */
#include "cli_support.hpp"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sstream>

extern char** environ;

namespace veltro::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The environment is the inherited one with every entry dropped whose name (the text before '=')
// matches a name in env, followed by the env entries themselves. For example, with TMPDIR=/tmp
// inherited and env {"TMPDIR=/x"}, the child sees only TMPDIR=/x.
std::unique_ptr<Child> Child::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                    int stdoutFd) {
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
  // The copy exists because posix_spawn takes non-const char* pointers into the strings.
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // When stdoutFd is given, the out pipe gets no writer in the child. Its reader then sees end of
  // file once the parent closes out[1], so Stdout() stays empty.
  posix_spawn_file_actions_adddup2(&fa, stdoutFd >= 0 ? stdoutFd : out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  // posix_spawn does not search PATH, so argv[0] must be a full path to the program.
  const int rc = posix_spawn(&c->pid_, args[0], &fa, nullptr, args.data(), envp.data());
  // The parent must close its write ends. Otherwise the reader threads would never see end of file
  // when the child exits, and joinReaders would block.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  // Set only after a successful spawn. Wait measures Ran() from this point.
  c->started_ = Clock::now();
  c->outReader_ = std::thread(&Child::collect, c.get(), out[0], &c->out_);
  c->errReader_ = std::thread(&Child::collect, c.get(), err[0], &c->err_);
  return c;
}

// The child is killed and reaped before the readers are joined. A running child keeps its pipes
// open, so joining first could block forever.
Child::~Child() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  joinReaders();
}

// The predicate runs before any waiting and after each wakeup, so text already present in the
// collected stderr returns true at once. Any earlier occurrence counts. A false result means the
// timeout passed.
bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

// Polls with WNOHANG every 10 ms rather than blocking, so the timeout can be enforced. On timeout
// the child is killed, reaped and -1 is returned, and Ran() stays zero.
int Child::Wait(std::chrono::seconds timeout) {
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
  // Joined after reaping, so out_ and err_ hold everything the child wrote before its pipes
  // reached end of file.
  joinReaders();
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // For example, a death by SIGINT (2) gives 130 and one by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(st);
}

// A read of 0 bytes is end of file and ends the loop. EINTR retries the read, and any other error
// also ends the loop. The lock is held only for the append, so WaitForStderr's predicate never
// sees a string mid-append.
void Child::collect(int fd, std::string* into) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    // Reached with n < 0 only on EINTR; nothing is appended and the read is retried.
    if (n <= 0) continue;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

void Child::joinReaders() {
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

std::string ownLines(const std::string& err) {
  std::string kept;
  for (const std::string& line : splitLines(err)) {
    // rfind at position 0 is a prefix test. Blank lines, lines starting "ALSA lib " and lines
    // containing "::initialize: " are all dropped.
    if (line.empty() || line.rfind("ALSA lib ", 0) == 0 || line.find("::initialize: ") != std::string::npos) continue;
    kept += line + "\n";
  }
  return kept;
}

RunResult runRec(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 std::chrono::seconds timeout) {
  std::vector<std::string> argv{kRec};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Child::Spawn(argv, env);
  // A failed spawn yields the default RunResult: status -1 and empty output.
  if (!child) return {};
  RunResult r;
  r.status = child->Wait(timeout);
  r.out = child->Stdout();
  r.err = child->Stderr();
  return r;
}

namespace {

// Tempo and meter come from track 0 only. Each event's absolute time uses the last tempo seen
// there, which defaults to 500000 µs per quarter note. All output is tab-separated lines.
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

}  // namespace

// A trailing tab adds no empty field, while "a\t\tb" gives "a", "", "b".
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream ss(line);
  std::string part;
  while (std::getline(ss, part, '\t')) parts.push_back(part);
  return parts;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

std::optional<MidiFileView> readMidiFile(const std::string& path) {
  auto child = Child::Spawn({"/usr/bin/python3", "-c", kReader, path});
  // A nonzero exit or a run past 60 s gives nullopt, with the child's stderr printed. A malformed
  // number in the output makes stoi or stod throw.
  if (!child || child->Wait(60s) != 0) {
    if (child) std::fprintf(stderr, "mido: %s\n", child->Stderr().c_str());
    return std::nullopt;
  }
  MidiFileView view;
  for (const std::string& line : splitLines(child->Stdout())) {
    const auto p = splitTabs(line);
    if (p.empty()) continue;
    if (p[0] == "tempo") view.tempo = std::stoi(p.at(1));
    if (p[0] == "meter") view.meter = p.at(1);
    // An unnamed track prints "track\t", which splitTabs turns into just {"track"}, hence the size
    // check that falls back to "".
    if (p[0] == "track") view.tracks.push_back({p.size() > 1 ? p[1] : "", {}});
    // An event line before any track line is ignored.
    if (p[0] == "event" && !view.tracks.empty()) {
      view.tracks.back().events.push_back({p.at(1), std::stoi(p.at(2)), std::stoi(p.at(3)), std::stod(p.at(4))});
    }
  }
  return view;
}

void expectOnlyKeysNote(const std::string& path, int note) {
  const auto file = readMidiFile(path);
  ASSERT_TRUE(file.has_value()) << path;
  // Track 0 is the conductor track with an empty name.
  ASSERT_EQ(trackNames(*file), (std::vector<std::string>{"", "keys:out"}));
  // The note, still down at the take's end and let go there.
  ASSERT_EQ(file->tracks[1].events.size(), 2u);
  EXPECT_EQ(file->tracks[1].events[0].note, note);
  EXPECT_EQ(file->tracks[1].events[1].type, "note_off");
  EXPECT_EQ(file->tracks[1].events[1].note, note);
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

void sendPlan(std::vector<Planned>& plan) {
  // Every offset is measured from one base taken before the first send, so one late send does not
  // delay the later ones. sleep_until returns at once for a time already past. A failed Send
  // returns from the function, leaving later entries' sent unset.
  const auto base = Clock::now();
  for (Planned& p : plan) {
    std::this_thread::sleep_until(base + p.at);
    ASSERT_TRUE(p.from->Send(p.bytes));
    p.sent = Clock::now();
  }
}

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Counts back from the last event while events are velocity-0 note_offs at the last event's time.
// Events [on 60 @1.0, off 60 v0 @2.5, off 62 v0 @2.5] give 2, and an empty track gives 0.
std::size_t ReleasedAtEnd(const FileTrack& track) {
  std::size_t n = 0;
  for (auto e = track.events.rbegin(); e != track.events.rend(); ++e, ++n) {
    if (e->type != "note_off" || e->velocity != 0 || e->seconds != track.events.back().seconds) break;
  }
  return n;
}

std::string differencesFromHeard(const MidiFileView& file, const std::vector<std::string>& ports,
                                 const MidiWitness& witness, bool atMost) {
  // One tick plus 50 µs. Tempo in µs per quarter / 1e6 is seconds per quarter, and / 480 is
  // seconds per tick. With 500000 this is 0.5/480 ≈ 1.042 ms, plus 0.05 ms ≈ 1.092 ms.
  const double tolerance = file.tempo / 1e6 / 480 + 50e-6;
  const FileTrack* firstTrack = ports.empty() ? nullptr : trackNamed(file, ports[0]);
  const std::vector<MidiWitness::Heard> firstHeard = witness.HeardFrom(0);
  // Both file times and heard times are measured from ports[0]'s first message, so each side needs
  // one.
  if (firstTrack == nullptr || firstTrack->events.empty() || firstHeard.empty()) {
    return "no first message in the file or at the witness\n";
  }
  std::ostringstream diff;
  diff.precision(6);
  diff << std::fixed;
  for (std::size_t p = 0; p < ports.size(); ++p) {
    const FileTrack* track = trackNamed(file, ports[p]);
    const std::vector<MidiWitness::Heard> heard = witness.HeardFrom(p);
    std::size_t inFile = track == nullptr ? 0 : track->events.size();
    // What was still down at the end, let go there, was never sent.
    if (atMost && track != nullptr) {
      inFile -= ReleasedAtEnd(*track);
    } else if (inFile > heard.size()) {
      inFile -= std::min(ReleasedAtEnd(*track), inFile - heard.size());
    }
    // Without atMost both a surplus and a shortfall are reported; with it only a surplus is.
    if (inFile > heard.size() || (!atMost && inFile < heard.size())) {
      diff << ports[p] << ": " << inFile << " messages in the file, " << heard.size() << " heard\n";
    }
    // The messages are compared pairwise up to the smaller count. A positive inFile means track
    // was found, so the dereference only happens then.
    for (std::size_t i = 0; i < std::min(inFile, heard.size()); ++i) {
      const FileEvent& got = track->events[i];
      const std::vector<uint8_t>& b = heard[i].bytes;
      // Any three-byte message with a 0x9n status reads as note_on. Everything else, including
      // wrong sizes, reads as note_off.
      const std::string type = b.size() == 3 && (b[0] & 0xF0) == 0x90 ? "note_on" : "note_off";
      const double fileAt = got.seconds - firstTrack->events[0].seconds;
      const double heardAt = MidiWitness::SecondsBetween(firstHeard[0], heard[i]);
      if (b.size() != 3 || got.type != type || got.note != b[1] || got.velocity != b[2] ||
          std::abs(fileAt - heardAt) > tolerance) {
        diff << ports[p] << " #" << i << ": " << got.type << " " << got.note << "/" << got.velocity << " at " << fileAt
             << " s, heard " << type << " " << (b.size() > 1 ? int(b[1]) : -1) << "/" << (b.size() > 2 ? int(b[2]) : -1)
             << " at " << heardAt << " s\n";
      }
    }
  }
  return diff.str();
}

// Channel 1: 0x90 for note_on, 0x80 for any other type.
std::vector<std::vector<uint8_t>> noteBytes(const FileTrack& track) {
  std::vector<std::vector<uint8_t>> out;
  for (const FileEvent& e : track.events) {
    const uint8_t status = e.type == "note_on" ? 0x90 : 0x80;
    out.push_back({status, static_cast<uint8_t>(e.note), static_cast<uint8_t>(e.velocity)});
  }
  return out;
}

std::string keysTrackDiffers(const std::string& path, const std::vector<std::vector<uint8_t>>& heard) {
  const auto file = readMidiFile(path);
  if (!file) return "no MIDI file " + path;
  if (trackNames(*file) != std::vector<std::string>{"", "keys:out"}) {
    return "tracks " + ::testing::PrintToString(trackNames(*file));
  }
  // Only track 1 is compared, after the track names were checked to be exactly "" and "keys:out".
  return Differs("keys:out", noteBytes(file->tracks[1]), heard);
}

std::vector<std::vector<uint8_t>> playAcrossARestart(JackServer& server, std::unique_ptr<MidiSender>& keys,
                                                     Child& child, const std::string& backLine) {
  std::vector<std::vector<uint8_t>> heard;
  // The witness hears the note in the cycle that brings it to the child too.
  auto playOnce = [&](uint8_t note) {
    auto witness = MidiWitness::Open({"keys:out"});
    if (witness == nullptr) {
      ADD_FAILURE() << "no witness on keys:out";
      return;
    }
    EXPECT_TRUE(keys->Send({0x90, note, 100}));
    EXPECT_TRUE(keys->Send({0x80, note, 0}));
    EXPECT_TRUE(witness->WaitFor({2}, 30s));
    for (auto& b : BytesOf(witness->HeardFrom(0))) heard.push_back(std::move(b));
  };
  playOnce(60);
  server.Crash();
  EXPECT_TRUE(child.WaitForStderr("MIDI system JACK has gone; waiting for it to come back", 30s)) << child.Stderr();
  // An early return leaves only the first note's two messages in heard, so callers comparing
  // against both notes see a shortfall.
  if (!server.StartAgain()) return heard;
  // The first sender belonged to the crashed server, so keys is replaced by one opened on the
  // restarted one.
  keys = MidiSender::Open("keys", "out");
  if (keys == nullptr) return heard;
  EXPECT_TRUE(child.WaitForStderr(backLine, 30s)) << child.Stderr();
  EXPECT_TRUE(child.WaitForStderr("MIDI system JACK is back", 30s)) << child.Stderr();
  playOnce(64);
  return heard;
}

// VeltroRecLongCycles inherits this one pointer. The server is released from its unique_ptr here
// and deleted in TearDownTestSuite.
JackServer* VeltroRec::server_ = nullptr;

void VeltroRec::SetUpTestSuite() { server_ = JackServer::Start().release(); }

// The second argument sets a period of 2048 frames per cycle.
void VeltroRecLongCycles::SetUpTestSuite() { server_ = JackServer::Start(JackServer::kSampleRate, 2048).release(); }

void VeltroRec::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

void VeltroRec::SetUp() {
  ASSERT_NE(server_, nullptr) << "no JACK server";
  // Inherited by every veltro-rec this test starts: no journal, and no
  // latency offset from the user's own settings.
  ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (state_ / "config").c_str(), 1);
}

std::unique_ptr<MidiSender> VeltroRec::sender(const std::string& client) {
  auto s = MidiSender::Open(client, "out");
  EXPECT_NE(s, nullptr) << client;
  return s;
}

std::unique_ptr<Child> VeltroRec::takeThatLosesItsFolder(MidiSender& keys, const std::string& tmpDir) {
  fs::create_directory(path("gone"));
  auto child = Child::Spawn({kRec, path("gone/take.mid")}, {"TMPDIR=" + tmpDir});
  if (!child || !child->WaitForStderr("recording from", 30s)) {
    ADD_FAILURE() << "veltro-rec did not start recording";
    return nullptr;
  }
  // The first pause lets JACK link the take's port. The second lets the note reach the take before
  // its folder is removed. The child is returned unwaited, so the caller can observe its save.
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(keys.Send({0x90, 65, 99}));
  std::this_thread::sleep_for(250ms);
  fs::remove_all(path("gone"));
  child->Signal(SIGINT);
  return child;
}

}  // namespace veltro::testing
