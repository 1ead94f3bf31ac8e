#include "jack_server.hpp"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace veltro::testing {
namespace {

using namespace std::chrono_literals;

bool canConnect(const std::string& server) {
  jack_status_t status{};
  jack_client_t* c = jack_client_open("veltro-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                      &status, server.c_str());
  if (c == nullptr) return false;
  jack_client_close(c);
  return true;
}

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

std::unique_ptr<JackServer> JackServer::Start(std::chrono::seconds timeout) {
  return Start(kSampleRate, kPeriodFrames, timeout);
}

std::unique_ptr<JackServer> JackServer::Start(int sampleRate, int periodFrames, std::chrono::seconds timeout) {
  static std::atomic<int> counter{0};
  const std::string name = "veltro-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  silenceJackErrors();
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  setenv("JACK_NO_START_SERVER", "1", 1);
  setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);

  const std::string rate = std::to_string(sampleRate);
  const std::string period = std::to_string(periodFrames);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork jackd");
    return nullptr;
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
    execlp("jackd", "jackd", "-n", name.c_str(), "--no-realtime", "-d", "dummy", "-r", rate.c_str(), "-p",
           period.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  std::unique_ptr<JackServer> server(new JackServer(name, pid));
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (canConnect(name)) return server;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      std::fprintf(stderr, "jackd exited early (status %d); see /tmp/%s.log\n", st, name.c_str());
      server->pid_ = -1;
      return nullptr;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "jackd did not accept clients within %llds\n", static_cast<long long>(timeout.count()));
  return nullptr;
}

void JackServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!waitExit(pid_, 5s)) {
    kill(pid_, SIGKILL);
    waitExit(pid_, 5s);
  }
  pid_ = -1;
  std::remove(("/tmp/" + name_ + ".log").c_str());
}

JackServer::~JackServer() { Stop(); }

std::unique_ptr<MidiSender> MidiSender::Open(const std::string& clientName, const std::string& portName) {
  std::unique_ptr<MidiSender> s(new MidiSender());
  try {
    s->out_ = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, clientName);
    s->out_->openVirtualPort(portName);
  } catch (const RtMidiError& e) {
    std::fprintf(stderr, "open sender %s:%s: %s\n", clientName.c_str(), portName.c_str(), e.what());
    return nullptr;
  }
  s->fullName_ = clientName + ":" + portName;
  return s;
}

bool MidiSender::Send(const std::vector<uint8_t>& bytes) {
  if (!out_) return false;
  try {
    out_->sendMessage(&bytes);
  } catch (const RtMidiError&) {
    return false;
  }
  return true;
}

void MidiSender::Close() { out_.reset(); }

MidiSender::~MidiSender() { Close(); }

}  // namespace veltro::testing
