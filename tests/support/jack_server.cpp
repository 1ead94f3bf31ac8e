/*
 * Starts and controls a private JACK server for tests: either a forked jackd on the dummy driver
 * or PipeWire's JACK service, under a name unique to the process and call. Environment variables
 * make that name the default for every JACK client the process opens afterwards. Readiness is
 * judged by opening a short-lived probe client. JackServer can also stop, stall, crash and restart
 * its server. FrameSender and MidiSender are MIDI output clients whose process callbacks take
 * their work from shared state. FrameSender places messages at chosen frame offsets of one cycle
 * or repeats one at a fixed frame interval, while MidiSender drains a ring of queued messages at
 * offset 0 each cycle. Both mark their state dead when the server shuts down, and then leave the
 * client and state unfreed rather than wait on libjack.
 */
#include "jack_server.hpp"

#include "pipewire_server.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace veltro::testing {
namespace {

using namespace std::chrono_literals;

// What a client of the server sees; nothing while none can connect.
struct Seen {
  // Sample rate and period in frames, as the probe client reads them.
  jack_nframes_t rate = 0;
  jack_nframes_t period = 0;
  bool playback = false;  // the machine's playback ports are there
};

// Opens a probe client on exactly this server, never starting one. It returns nullopt when the
// server does not accept it; otherwise it reads rate, period and whether any system:playback_
// input port exists, then closes the probe.
std::optional<Seen> look(const std::string& server) {
  jack_status_t status{};
  jack_client_t* c = jack_client_open("veltro-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                      &status, server.c_str());
  if (c == nullptr) return std::nullopt;
  Seen seen{jack_get_sample_rate(c), jack_get_buffer_size(c), false};
  const char** ports = jack_get_ports(c, "^system:playback_", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
  // jack_get_ports gives NULL when nothing matches, hence both checks.
  seen.playback = ports != nullptr && ports[0] != nullptr;
  jack_free(ports);
  jack_client_close(c);
  return seen;
}

bool canConnect(const std::string& server) { return look(server).has_value(); }

// Polls every 20 ms. Returns true once the child is reaped or waitpid fails (no such child, for
// instance), and false when limit passes with the child still running.
bool waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void silenceJackErrors() {
  // libjack prints every failed connection attempt while we poll for the server.
  jack_set_error_function([](const char*) {});
  jack_set_info_function([](const char*) {});
}

}  // namespace

namespace {

// Returns the child's pid, or -1 when fork fails. The parent does not wait for the server to
// accept clients; Start and StartAgain poll for that.
pid_t spawnJackd(const std::string& name, int sampleRate, int periodFrames) {
  const std::string rate = std::to_string(sampleRate);
  const std::string period = std::to_string(periodFrames);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork jackd");
    return -1;
  }
  if (pid == 0) {
    // A test killed by its timeout must not leave its server running: a
    // stray server holds one of the few slots JACK has for servers.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The server's chatter goes to a log beside the test rather than into it.
    const std::string log = "/tmp/" + name + ".log";
    if (FILE* f = std::fopen(log.c_str(), "w")) {
      dup2(fileno(f), STDOUT_FILENO);
      dup2(fileno(f), STDERR_FILENO);
    }
    // Benches may ask for a realtime server, as musicians run it; tests keep
    // to one any machine can start.
    const char* realtime = std::getenv("VELTRO_JACK_REALTIME");
    // Only the exact value "1" selects realtime; anything else, or unset, gives --no-realtime.
    const char* mode = realtime != nullptr && std::string(realtime) == "1" ? "--realtime" : "--no-realtime";
    execlp("jackd", "jackd", "-n", name.c_str(), mode, "-d", "dummy", "-r", rate.c_str(), "-p", period.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when execlp fails, for example when jackd is not on PATH; 127 is the shell's
    // not-found status.
    _exit(127);
  }
  return pid;
}

}  // namespace

std::unique_ptr<JackServer> JackServer::Start(std::chrono::seconds timeout) {
  return Start(kSampleRate, kPeriodFrames, timeout);
}

std::unique_ptr<JackServer> JackServer::Start(int sampleRate, int periodFrames, std::chrono::seconds timeout) {
  static std::atomic<int> counter{0};
  // The pid and a process-wide counter make each call's name distinct, e.g. veltro-test-4242-0,
  // then veltro-test-4242-1.
  const std::string name = "veltro-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  silenceJackErrors();
  // Overwritten on each call, so clients opened later without a server name, such as the senders'
  // jack_client_open calls, reach the newest server.
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  setenv("JACK_NO_START_SERVER", "1", 1);
  setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
  if (KindFromEnvironment() == Kind::PipeWire) return StartPipeWire(name, sampleRate, periodFrames, timeout);

  const pid_t pid = spawnJackd(name, sampleRate, periodFrames);
  if (pid < 0) return nullptr;
  std::unique_ptr<JackServer> server(new JackServer(name, pid));
  server->rate_ = sampleRate;
  server->period_ = periodFrames;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (canConnect(name)) return server;
    int st = 0;
    // A child that exits early is reaped here, and pid_ becomes -1 so that the destructor's Stop
    // sends no signal to a reaped pid.
    if (waitpid(pid, &st, WNOHANG) == pid) {
      std::fprintf(stderr, "jackd exited early (status %d); see /tmp/%s.log\n", st, name.c_str());
      server->pid_ = -1;
      return nullptr;
    }
    std::this_thread::sleep_for(50ms);
  }
  // On timeout, the null return destroys server, and its destructor's Stop terminates the jackd
  // that never answered.
  std::fprintf(stderr, "jackd did not accept clients within %llds\n", static_cast<long long>(timeout.count()));
  return nullptr;
}

std::unique_ptr<JackServer> JackServer::StartPipeWire(const std::string& name, int sampleRate, int periodFrames,
                                                      std::chrono::seconds timeout) {
  if (!PipeWireServer::ServesThisProcess()) {
    std::fprintf(stderr,
                 "VELTRO_TEST_SERVER=pipewire, but this process's libjack is not PipeWire's: run it under "
                 "pw-jack\n");
    return nullptr;
  }
  auto pipewire = PipeWireServer::Start(name, sampleRate, periodFrames);
  if (!pipewire) return nullptr;
  // The daemon's process lives in pipewire_, so pid_ stays -1 and Pid asks pipewire_.
  std::unique_ptr<JackServer> server(new JackServer(name, -1));
  server->pipewire_ = std::move(pipewire);
  server->rate_ = sampleRate;
  server->period_ = periodFrames;
  // The quantum is forced as a user would force it, once the daemon answers;
  // the server is ready when a client runs at that period and the sink's
  // ports, which WirePlumber configures, are there for the click.
  bool forced = false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until && server->pipewire_->Running()) {
    const std::optional<Seen> seen = look(name);
    // SetQuantum is tried only once the probe connects, and again each round until it reports
    // success.
    if (seen && !forced) forced = server->pipewire_->SetQuantum(periodFrames);
    // Ready only when playback ports are present and both period and rate match what was asked.
    if (seen && forced && seen->playback && seen->period == jack_nframes_t(periodFrames) &&
        seen->rate == jack_nframes_t(sampleRate)) {
      return server;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "PipeWire did not serve JACK clients at %d Hz, %d frames within %llds:\n%s\n", sampleRate,
               periodFrames, static_cast<long long>(timeout.count()), server->pipewire_->Logs().c_str());
  return nullptr;
}

JackServer::JackServer(std::string name, pid_t pid) : name_(std::move(name)), pid_(pid) {}

// Only the exact value "pipewire" selects PipeWire; unset or anything else gives jackd.
JackServer::Kind JackServer::KindFromEnvironment() {
  const char* kind = std::getenv("VELTRO_TEST_SERVER");
  return kind != nullptr && std::string(kind) == "pipewire" ? Kind::PipeWire : Kind::Jackd;
}

// Under PipeWire the quantum is set; under jackd a temporary client calls jack_set_buffer_size.
// Then it waits up to 10 s for a fresh probe to see the new period. period_ is updated before that
// confirmation, so a later StartAgain uses the new value.
bool JackServer::SetPeriod(int frames) {
  if (pipewire_) {
    if (!pipewire_->SetQuantum(frames)) return false;
  } else {
    jack_status_t status{};
    jack_client_t* c = jack_client_open(
        "veltro-period", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, name_.c_str());
    if (c == nullptr) return false;
    const int set = jack_set_buffer_size(c, static_cast<jack_nframes_t>(frames));
    jack_client_close(c);
    if (set != 0) return false;
  }
  period_ = frames;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    const std::optional<Seen> seen = look(name_);
    if (seen && seen->period == jack_nframes_t(frames)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

pid_t JackServer::Pid() const { return pipewire_ ? pipewire_->Pid() : pid_; }

// Under jackd, sends SIGTERM and allows 5 s, then SIGKILL with another 5 s, and removes the
// server's log. A pid_ of -1 (never started, crashed, or already stopped) makes this a no-op.
void JackServer::Stop() {
  if (pipewire_) {
    pipewire_->Stop();
    pipewire_.reset();
    return;
  }
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!waitExit(pid_, 5s)) {
    kill(pid_, SIGKILL);
    waitExit(pid_, 5s);
  }
  pid_ = -1;
  std::remove(("/tmp/" + name_ + ".log").c_str());
}

// Freezes the whole server for duration. The calling thread sleeps for the same time, so this
// returns only after the server runs again.
void JackServer::Stall(std::chrono::milliseconds duration) {
  if (pipewire_) return pipewire_->Stall(duration);
  if (pid_ <= 0) return;
  kill(pid_, SIGSTOP);
  std::this_thread::sleep_for(duration);
  kill(pid_, SIGCONT);
}

// Unlike Stop, gives the server no chance to leave JACK's registry; crashed_ makes the destructor
// start it again and stop it in order.
void JackServer::Crash() {
  if (pipewire_) {
    pipewire_->Kill();
    pipewire_.reset();
    return;
  }
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitExit(pid_, 5s);
  pid_ = -1;
  crashed_ = true;
}

// True at once when a server process is still recorded. Otherwise it spawns jackd with the same
// name, rate and period and polls every 50 ms until the probe connects. It returns false if the
// child exits or timeout passes, and pid_ is -1 after an exit.
bool JackServer::StartAgain(std::chrono::seconds timeout) {
  if (pid_ > 0) return true;
  crashed_ = false;
  pid_ = spawnJackd(name_, rate_, period_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    if (canConnect(name_)) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "jackd %s did not come up again; see /tmp/%s.log\n", name_.c_str(), name_.c_str());
  return false;
}

void JackServer::Kill() {
  const bool pipewire = pipewire_ != nullptr;
  Crash();
  if (pipewire) return;  // no registry slot to reclaim
  // A killed server leaves its entry in JACK's shared registry, which holds
  // only a few servers for the whole machine; a server of the same name
  // reclaims it, and leaves it free when it stops in order.
  StartAgain(10s);
  Stop();
}

// Restarting after a crash first lets the server's name reclaim its registry entry, which Stop
// then frees.
JackServer::~JackServer() {
  if (crashed_) StartAgain(10s);
  Stop();
}

// Shared with the process callback through atomics only.
struct FrameSender::State {
  // At most 64 messages per batch; SendInOneCycle ignores any beyond that.
  static constexpr std::size_t kMax = 64;
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  std::atomic<bool> dead{false};

  // 0 idle, 1 a batch is ready for the next cycle, 2 written.
  std::atomic<int> batch{0};
  // count, offsets and bytes are written by SendInOneCycle while batch is 0 and read by the
  // callback while it is 1; frames is written by the callback before it stores 2. The release and
  // acquire on batch order these plain fields.
  std::size_t count = 0;
  std::array<uint32_t, kMax> offsets{};
  // Filled while no batch is pending, so the process callback never sees
  // them change; a message of any length, up to what the port's buffer holds.
  std::array<std::vector<uint8_t>, kMax> bytes{};
  std::array<uint32_t, kMax> frames{};
  // Stays 0 until the first cycle has run, which MaxEventSize waits for.
  std::atomic<std::size_t> maxEventSize{0};
  std::atomic<int> xruns{0};

  std::atomic<uint32_t> captureLatency{0};
  // Each cycle sleeps this long before touching its buffer, making the client late by that much.
  std::atomic<int64_t> dawdleUs{0};
  std::atomic<bool> repeating{false};
  // Frames between repeats; StartRepeating never stores less than 1.
  std::atomic<uint32_t> interval{1};
  std::array<uint8_t, 3> repeatBytes{};
  std::size_t repeatSize = 0;
  bool repeatStarted = false;  // process thread only
  uint32_t nextFrame = 0;      // process thread only

  // Clears the port buffer every cycle, so a message written in one cycle is never sent again in
  // the next.
  static int process(jack_nframes_t nframes, void* arg) {
    auto* s = static_cast<State*>(arg);
    if (const int64_t us = s->dawdleUs.load(std::memory_order_relaxed); us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    void* buf = jack_port_get_buffer(s->port, nframes);
    jack_midi_clear_buffer(buf);
    const jack_nframes_t first = jack_last_frame_time(s->client);
    s->maxEventSize.store(jack_midi_max_event_size(buf), std::memory_order_relaxed);
    if (s->batch.load(std::memory_order_acquire) == 1) {
      for (std::size_t i = 0; i < s->count; ++i) {
        // An offset at or beyond the cycle's length has no place in this cycle and is not written.
        if (s->offsets[i] >= nframes) continue;
        jack_midi_event_write(buf, s->offsets[i], s->bytes[i].data(), s->bytes[i].size());
        s->frames[i] = first + s->offsets[i];
      }
      // The batch counts as written even when some of its offsets were skipped.
      s->batch.store(2, std::memory_order_release);
    }
    if (s->repeating.load(std::memory_order_acquire)) {
      if (!s->repeatStarted) {
        s->repeatStarted = true;
        // The first repeat lands at offset 0 of the first cycle that sees repeating on.
        s->nextFrame = first;
      }
      // The comparisons use a signed difference so they hold across frame counter wraparound. With
      // interval 100, first 1000 and 256 frames, repeats go at offsets 0, 100 and 200, nextFrame
      // ends at 1300, and the next cycle, starting at 1256, writes at offset 44.
      while (static_cast<int32_t>(s->nextFrame - (first + nframes)) < 0) {
        // An instant already behind this cycle, as after frames were skipped, is stepped past
        // without being written.
        if (static_cast<int32_t>(s->nextFrame - first) >= 0) {
          jack_midi_event_write(buf, s->nextFrame - first, s->repeatBytes.data(), s->repeatSize);
        }
        s->nextFrame += s->interval.load();
      }
    } else {
      // Clearing this lets the next StartRepeating begin afresh instead of catching up from an old
      // nextFrame.
      s->repeatStarted = false;
    }
    return 0;
  }
};

std::unique_ptr<FrameSender> FrameSender::Open(const std::string& clientName, const std::string& portName) {
  std::unique_ptr<FrameSender> f(new FrameSender());
  f->st_ = std::make_unique<State>();
  State* s = f->st_.get();
  jack_status_t status{};
  // No server name is given, so this reaches the default server, which JackServer::Start sets
  // through JACK_DEFAULT_SERVER.
  s->client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
  if (s->client == nullptr) {
    std::fprintf(stderr, "open frame sender %s: status 0x%x\n", clientName.c_str(), static_cast<unsigned>(status));
    return nullptr;
  }
  s->port = jack_port_register(s->client, portName.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(s->client, &State::process, s);
  jack_on_shutdown(s->client, [](void* arg) { static_cast<State*>(arg)->dead.store(true); }, s);
  jack_set_xrun_callback(
      s->client,
      [](void* arg) {
        static_cast<State*>(arg)->xruns.fetch_add(1);
        return 0;
      },
      s);
  // Reports captureLatency as both ends of the port's capture latency range whenever JACK asks.
  jack_set_latency_callback(
      s->client,
      [](jack_latency_callback_mode_t mode, void* arg) {
        auto* st = static_cast<State*>(arg);
        if (mode != JackCaptureLatency) return;
        jack_latency_range_t r{st->captureLatency.load(), st->captureLatency.load()};
        jack_port_set_latency_range(st->port, JackCaptureLatency, &r);
      },
      s);
  // A failed port registration is caught only here, after the callbacks are set, and the client is
  // closed before returning.
  if (s->port == nullptr || jack_activate(s->client) != 0) {
    jack_client_close(s->client);
    return nullptr;
  }
  // Uses the name the server granted, which can differ from clientName, so it matches the port's
  // name as other clients list it.
  f->fullName_ = std::string(jack_get_client_name(s->client)) + ":" + portName;
  return f;
}

FrameSender::~FrameSender() {
  // A dead server's client is left alone: libjack would wait for it.
  if (st_ && st_->client != nullptr && !st_->dead.load()) {
    jack_deactivate(st_->client);
    jack_client_close(st_->client);
  } else if (st_ && st_->dead.load()) {
    (void)st_.release();  // its process callback may not have been told
  }
}

// Hands one batch to the next cycle and polls every 1 ms until the callback marks it written. It
// returns the absolute frame of each message in the given order, or empty on timeout or when the
// server dies. Offsets count from the first frame of that cycle, so every message lands in the
// same cycle.
std::vector<uint32_t> FrameSender::SendInOneCycle(const std::vector<At>& messages, std::chrono::milliseconds timeout) {
  State* s = st_.get();
  s->count = std::min(messages.size(), State::kMax);
  for (std::size_t i = 0; i < s->count; ++i) {
    s->offsets[i] = messages[i].offset;
    s->bytes[i] = messages[i].bytes;
  }
  s->batch.store(1, std::memory_order_release);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (s->batch.load(std::memory_order_acquire) != 2) {
    if (std::chrono::steady_clock::now() > until || s->dead.load()) {
      // Back to idle, so the callback no longer treats the batch as pending.
      s->batch.store(0);
      return {};
    }
    std::this_thread::sleep_for(1ms);
  }
  std::vector<uint32_t> frames(s->frames.begin(), s->frames.begin() + s->count);
  // Back to idle; only then may the next call refill the arrays.
  s->batch.store(0);
  return frames;
}

// Keeps at most 3 bytes of the message, and turns an interval of 0 into 1. The bytes are copied
// before repeating is set with release, so a callback that sees repeating on reads these bytes.
void FrameSender::StartRepeating(const std::vector<uint8_t>& bytes, uint32_t intervalFrames) {
  State* s = st_.get();
  s->repeatSize = std::min<std::size_t>(bytes.size(), 3);
  std::memcpy(s->repeatBytes.data(), bytes.data(), s->repeatSize);
  s->interval.store(std::max<uint32_t>(intervalFrames, 1));
  s->repeating.store(true, std::memory_order_release);
}

void FrameSender::SetDawdle(std::chrono::microseconds dawdle) { st_->dawdleUs.store(dawdle.count()); }

void FrameSender::StopRepeating() { st_->repeating.store(false); }

void FrameSender::SetCaptureLatency(uint32_t frames) {
  st_->captureLatency.store(frames);
  // Recomputing makes JACK run the latency callback, which reports the newly stored value.
  jack_recompute_total_latencies(st_->client);
}

// The size is known only after a cycle, so this waits for one; it returns 0 if the server died or
// timeout passed first.
std::size_t FrameSender::MaxEventSize(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (st_->maxEventSize.load() == 0 && !st_->dead.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return st_->maxEventSize.load();
}

int FrameSender::Xruns() const { return st_->xruns.load(); }

// Maps a frame from SendInOneCycle onto JACK's microsecond clock.
uint64_t FrameSender::FrameTime(uint32_t frame) const { return jack_frames_to_time(st_->client, frame); }

bool FrameSender::Alive() const { return !st_->dead.load(); }

// Shared with the process callback: the ring (one writer, Send, under mu;
// one reader, the process thread) and the dead flag.
struct MidiSender::State {
  // 65536 bytes. Each message takes a 4-byte size header plus its bytes, so a 3-byte note-on uses
  // 7.
  static constexpr std::size_t kRingBytes = 1 << 16;
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  jack_ringbuffer_t* ring = nullptr;
  std::atomic<bool> dead{false};
  std::mutex mu;  // serialises writers of the ring

  ~State() {
    if (ring != nullptr) jack_ringbuffer_free(ring);
  }

  // JACK's process thread; takes no lock.
  static int process(jack_nframes_t nframes, void* arg) {
    auto* s = static_cast<State*>(arg);
    void* buf = jack_port_get_buffer(s->port, nframes);
    jack_midi_clear_buffer(buf);
    for (;;) {
      uint32_t size = 0;
      const std::size_t avail = jack_ringbuffer_read_space(s->ring);
      if (avail < sizeof size) break;
      jack_ringbuffer_peek(s->ring, reinterpret_cast<char*>(&size), sizeof size);
      if (avail < sizeof size + size) break;  // its bytes are still being written
      jack_ringbuffer_read_advance(s->ring, sizeof size);
      // Reservation fails when the cycle's port buffer has no room, and that message is then
      // dropped rather than kept for later.
      jack_midi_data_t* dst = jack_midi_event_reserve(buf, 0, size);
      if (dst != nullptr) {
        jack_ringbuffer_read(s->ring, reinterpret_cast<char*>(dst), size);
      } else {
        jack_ringbuffer_read_advance(s->ring, size);
      }
    }
    return 0;
  }
};

// st passes to m only on success, so on every earlier return State's destructor frees the ring.
std::unique_ptr<MidiSender> MidiSender::Open(const std::string& clientName, const std::string& portName) {
  std::unique_ptr<MidiSender> m(new MidiSender());
  auto st = std::make_unique<State>();
  State* s = st.get();
  s->ring = jack_ringbuffer_create(State::kRingBytes);
  if (s->ring == nullptr) return nullptr;
  jack_status_t status{};
  s->client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
  if (s->client == nullptr) {
    std::fprintf(stderr, "open sender %s:%s: status 0x%x\n", clientName.c_str(), portName.c_str(),
                 static_cast<unsigned>(status));
    return nullptr;
  }
  s->port = jack_port_register(s->client, portName.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(s->client, &State::process, s);
  jack_on_shutdown(s->client, [](void* arg) { static_cast<State*>(arg)->dead.store(true); }, s);
  if (s->port == nullptr || jack_activate(s->client) != 0) {
    std::fprintf(stderr, "open sender %s:%s: can't register or activate\n", clientName.c_str(), portName.c_str());
    jack_client_close(s->client);
    return nullptr;
  }
  m->fullName_ = std::string(jack_get_client_name(s->client)) + ":" + portName;
  m->st_ = std::move(st);
  return m;
}

// Queues the whole message or nothing. It returns false for an empty message, a closed sender, or
// too little ring space. Checking space and writing header and body under mu keeps concurrent
// callers from interleaving.
bool MidiSender::Send(const std::vector<uint8_t>& bytes) {
  State* s = st_.get();
  if (s == nullptr || bytes.empty()) return false;
  std::lock_guard lock(s->mu);
  const auto size = static_cast<uint32_t>(bytes.size());
  if (jack_ringbuffer_write_space(s->ring) < sizeof size + size) return false;
  jack_ringbuffer_write(s->ring, reinterpret_cast<const char*>(&size), sizeof size);
  jack_ringbuffer_write(s->ring, reinterpret_cast<const char*>(bytes.data()), size);
  return true;
}

// Safe to call more than once, and the destructor calls it. Afterwards st_ is null, so Send
// returns false.
void MidiSender::Close() {
  if (!st_) return;
  if (st_->dead.load()) {
    // libjack would wait for the dead server, and its threads may still be
    // on their way out with the state: both are left be.
    (void)st_.release();
    return;
  }
  // Deactivating ends the process thread's last cycle before the ring goes
  // with the state.
  jack_deactivate(st_->client);
  jack_client_close(st_->client);
  st_.reset();
}

MidiSender::~MidiSender() { Close(); }

}  // namespace veltro::testing
