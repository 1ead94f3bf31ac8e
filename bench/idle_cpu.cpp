// CPU of the idle window on a JACK server with 3 idle sender ports: jackd
// alone, then the built `veltro` window beside it, each thread of the window
// by name and id with how often it woke (voluntary context switches: each is
// a sleep the thread came back from). Then, for the floor, a bare JACK
// client in a process of its own (this program run with --bare-client):
// three input ports connected to the senders and a process callback that
// does nothing, which is what any client that listens costs the machine.
// Not run by ctest.
//
//   idle_cpu [path/to/veltro] [seconds] [period in frames]
//
// The window runs offscreen with a home of its own, so no user settings are
// read or written.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.hpp"

namespace {

using namespace std::chrono_literals;
using veltro::testing::JackServer;
using veltro::testing::MidiSender;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Nanoseconds a task has run: schedstat's first field, exact where utime and
// stime count whole ticks.
long long runNanos(const fs::path& task) {
  std::ifstream in(task / "schedstat");
  long long ns = 0;
  if (in >> ns) return ns;
  // Without schedstat: utime + stime in ticks, after the command name.
  std::ifstream st(task / "stat");
  std::string all((std::istreambuf_iterator<char>(st)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return (utime + stime) * (1'000'000'000LL / sysconf(_SC_CLK_TCK));
}

std::string readLine(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// Voluntary context switches of a task so far.
long long wakes(const fs::path& task) {
  std::ifstream in(task / "status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  }
  return 0;
}

struct Task {
  std::string name;
  long long ranNs = 0;
  long long wakes = 0;
};

// Per thread (by tid) of a process at one instant.
struct Sample {
  std::map<std::string, Task> threads;
  Clock::time_point at;
};

Sample sample(pid_t pid) {
  Sample s;
  s.at = Clock::now();
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    // The kernel function a thread sleeps in tells apart threads of one name.
    s.threads[task.path().filename()] = {readLine(task.path() / "comm") + " " + readLine(task.path() / "wchan"),
                                         runNanos(task.path()), wakes(task.path())};
  }
  return s;
}

struct ThreadUsage {
  double pct = 0;          // of one core
  double wakesPerS = 0;
  std::string name;        // "name wchan (tid)"
  auto operator<=>(const ThreadUsage&) const = default;
};

struct Usage {
  double total = 0;  // percent of one core
  double wakesPerS = 0;
  std::vector<ThreadUsage> threads;
};

Usage usage(const Sample& a, const Sample& b) {
  const double span = std::chrono::duration<double, std::nano>(b.at - a.at).count();
  Usage u;
  for (const auto& [tid, t] : b.threads) {
    const auto before = a.threads.find(tid);
    const bool known = before != a.threads.end();
    const long long ran = t.ranNs - (known ? before->second.ranNs : 0);
    const long long woke = t.wakes - (known ? before->second.wakes : 0);
    const double pct = 100.0 * static_cast<double>(ran) / span;
    const double perS = static_cast<double>(woke) * 1e9 / span;
    u.threads.push_back({pct, perS, t.name + " (" + tid + ")"});
    u.total += pct;
    u.wakesPerS += perS;
  }
  std::sort(u.threads.rbegin(), u.threads.rend());
  return u;
}

pid_t startWindow(const std::string& exe, const fs::path& home) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (const char* dir : {"config", "data", "state", "cache"}) fs::create_directories(home / dir);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string log = (home / "veltro.log").string();
  if (FILE* f = std::fopen(log.c_str(), "w")) {
    dup2(fileno(f), STDOUT_FILENO);
    dup2(fileno(f), STDERR_FILENO);
  }
  execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

void print(const char* what, const Usage& u, bool threads) {
  std::printf("%-36s %6.2f %% of a core %8.1f wakes/s\n", what, u.total, u.wakesPerS);
  if (!threads) return;
  for (const auto& t : u.threads) {
    if (t.pct >= 0.005 || t.wakesPerS >= 0.05) {
      std::printf("    %-32s %6.2f %%          %8.1f wakes/s\n", t.name.c_str(), t.pct, t.wakesPerS);
    }
  }
}

// The floor: a client that listens to the senders and does nothing else,
// until killed.
int bareClient(int count, char** senders) {
  jack_client_t* c = jack_client_open("idle-bare", JackNoStartServer, nullptr);
  if (c == nullptr) return 1;
  jack_set_process_callback(c, [](jack_nframes_t, void*) { return 0; }, nullptr);
  std::vector<jack_port_t*> ports;
  for (int i = 0; i < count; ++i) {
    ports.push_back(
        jack_port_register(c, ("in-" + std::to_string(i)).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
    if (ports.back() == nullptr) return 1;
  }
  if (jack_activate(c) != 0) return 1;
  for (int i = 0; i < count; ++i) {
    if (jack_connect(c, senders[i], jack_port_name(ports[static_cast<std::size_t>(i)])) != 0) return 1;
  }
  for (;;) pause();
}

pid_t startBareClient(const std::vector<std::unique_ptr<MidiSender>>& senders) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::string> args{"/proc/self/exe", "--bare-client"};
  for (const auto& s : senders) args.push_back(s->FullName());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bare-client") return bareClient(argc - 2, argv + 2);
  const std::string exe =
      argc > 1 ? argv[1] : (fs::canonical("/proc/self/exe").parent_path().parent_path() / "src/app/veltro").string();
  const auto span = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 20);
  if (!fs::exists(exe)) {
    std::fprintf(stderr, "no window program at %s\n", exe.c_str());
    return 1;
  }

  const int period = argc > 3 ? std::atoi(argv[3]) : JackServer::kPeriodFrames;
  auto server = JackServer::Start(JackServer::kSampleRate, period);
  if (!server) return 1;
  std::vector<std::unique_ptr<MidiSender>> senders;
  for (int i = 0; i < 3; ++i) {
    auto s = MidiSender::Open("idle-sender-" + std::to_string(i), "out");
    if (!s) {
      std::fprintf(stderr, "cannot open sender %d\n", i);
      return 1;
    }
    senders.push_back(std::move(s));
  }
  std::this_thread::sleep_for(2s);

  std::printf("JACK dummy %d Hz, period %d, 3 idle sender ports, %lld s per measure\n", JackServer::kSampleRate, period,
              static_cast<long long>(span.count()));
  auto a = sample(server->Pid());
  std::this_thread::sleep_for(span);
  const Usage alone = usage(a, sample(server->Pid()));

  const fs::path home = fs::temp_directory_path() / ("veltro-idle-" + std::to_string(getpid()));
  const pid_t window = startWindow(exe, home);
  if (window < 0) return 1;
  // Start-up (fonts, the first port list) is not idle, nor are the seconds
  // the click output stays ready after it opened.
  std::this_thread::sleep_for(15s);
  a = sample(server->Pid());
  const Sample w0 = sample(window);
  std::this_thread::sleep_for(span);
  const Usage beside = usage(a, sample(server->Pid()));
  const Usage win = usage(w0, sample(window));

  int st = 0;
  const bool exited = waitpid(window, &st, WNOHANG) == window;
  kill(window, SIGTERM);
  waitpid(window, &st, 0);

  const pid_t bare = startBareClient(senders);
  if (bare < 0) return 1;
  std::this_thread::sleep_for(5s);
  a = sample(server->Pid());
  const Sample b0 = sample(bare);
  std::this_thread::sleep_for(span);
  const Usage besideBare = usage(a, sample(server->Pid()));
  const Usage floor = usage(b0, sample(bare));
  const bool bareExited = waitpid(bare, &st, WNOHANG) == bare;
  kill(bare, SIGKILL);
  waitpid(bare, &st, 0);

  print("jackd without the window", alone, false);
  print("jackd beside the window", beside, false);
  std::printf("%-36s %+6.2f %% of a core\n", "  difference", beside.total - alone.total);
  print("veltro, idle", win, true);
  print("jackd beside a bare client", besideBare, false);
  std::printf("%-36s %+6.2f %% of a core\n", "  difference", besideBare.total - alone.total);
  print("bare client (the floor)", floor, true);
  if (bareExited) std::printf("the bare client exited early\n");
  if (exited) std::printf("the window exited early; see %s\n", (home / "veltro.log").c_str());
  std::error_code ec;
  fs::remove_all(home, ec);
  return exited ? 1 : 0;
}
