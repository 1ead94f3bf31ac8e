/*
 * Runs a private PipeWire daemon and WirePlumber as child processes in a fresh temporary folder.
 * Start writes both configurations and exports the socket's location to this process. It then
 * spawns pipewire, waits up to 10 s for the socket file and only then spawns wireplumber. Children
 * get this process's environment with the runtime, config, state and D-Bus variables pointed at
 * that folder. SetQuantum runs pw-metadata against the same socket. Stall, Kill and Stop act on
 * the children by signals; Stop, which the destructor also calls, ends wireplumber before pipewire
 * and deletes the folder.
 */
#include "pipewire_server.hpp"

#include <dlfcn.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

// The process's environment, which childEnvironment copies.
extern char** environ;

namespace veltro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The daemon's own configuration, so that nothing of the machine's (a VM's
// quantum floor of 1024, D-Bus, ALSA devices) decides how the graph runs.
// module-access grants each client its permissions at once: without it a
// client waits for the session manager to grant them.
std::string pipewireConf(const std::string& name, int rate, int quantum, bool realtime) {
  // The rate is the only allowed rate, so the graph never switches rates. The realtime module is
  // optional and may be absent, given ifexists nofail. The objects make a dummy driver clocking
  // the graph and a stereo null sink named system.
  const std::string r = std::to_string(rate);
  const std::string q = std::to_string(quantum);
  return "context.properties = {\n"
         "  core.daemon = true\n"
         "  core.name = " +
         name +
         "\n"
         "  support.dbus = false\n"
         "  default.clock.rate = " +
         r +
         "\n"
         "  default.clock.allowed-rates = [ " +
         r +
         " ]\n"
         "  default.clock.quantum = " +
         q +
         "\n"
         "  default.clock.min-quantum = 16\n"
         "  default.clock.max-quantum = 8192\n"
         "  vm.overrides = { }\n"
         "}\n"
         "context.spa-libs = {\n"
         "  audio.convert.* = audioconvert/libspa-audioconvert\n"
         "  support.* = support/libspa-support\n"
         "}\n"
         "context.modules = [\n" +
         std::string(realtime ? "  { name = libpipewire-module-rt flags = [ ifexists nofail ] }\n" : "") +
         "  { name = libpipewire-module-protocol-native }\n"
         "  { name = libpipewire-module-metadata }\n"
         "  { name = libpipewire-module-spa-node-factory }\n"
         "  { name = libpipewire-module-client-node }\n"
         "  { name = libpipewire-module-access args = { } }\n"
         "  { name = libpipewire-module-adapter }\n"
         "  { name = libpipewire-module-link-factory }\n"
         "]\n"
         "context.objects = [\n"
         "  { factory = spa-node-factory args = {\n"
         "      factory.name = support.node.driver node.name = Dummy-Driver\n"
         "      node.group = pipewire.dummy priority.driver = 20000 } }\n"
         "  { factory = adapter args = {\n"
         "      factory.name = support.null-audio-sink node.name = system node.description = system\n"
         "      media.class = Audio/Sink audio.position = [ FL FR ] } }\n"
         "]\n";
}

// WirePlumber's main and policy parts, without D-Bus; its configuration
// folder overrides the packaged enable list of the main part, leaving out
// the device monitors (ALSA, cameras), the portal's access control and the
// suspension of idle nodes.
const char kWirePlumberConf[] = R"(context.properties = {
  log.level = 2
  support.dbus = false
  wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
)";

// Installed as main.lua.d/90-enable-all.lua, in place of the packaged enable list.
const char kWirePlumberMain[] = R"(load_module("metadata")
device_defaults.enable()
stream_defaults.enable()
)";

// Truncates any existing file. Returns false when the file could not be opened or written.
bool write(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  return static_cast<bool>(out);
}

// The environment a child of the server gets: the test's own, with the
// private folders in place of the session's.
std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
  // An entry is dropped when some override starts with its "KEY="; the overrides are then
  // appended. An entry without '=' uses the whole entry as its key.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || o.compare(0, key.size() + 1, key + "=") == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Returns the child's pid, or -1 when fork fails.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  // Built before the fork: the child of a threaded process only execs.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string logPath = log.string();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return -1;
  }
  if (pid == 0) {
    // A test killed by its timeout leaves no daemon behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the log cannot be opened, the child keeps this process's stdout and stderr.
    if (FILE* f = std::fopen(logPath.c_str(), "a")) {
      dup2(fileno(f), STDOUT_FILENO);
      dup2(fileno(f), STDERR_FILENO);
    }
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec failed.
    _exit(127);
  }
  return pid;
}

// Polls every 10 ms. It also returns true when waitpid fails, e.g. for a pid already reaped, and
// then st is still 0.
bool waitExit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || r < 0) {
      if (status != nullptr) *status = st;
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Sends signal, escalates to SIGKILL after 5 s, and marks pid as -1 so a later call does nothing.
void end(pid_t& pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  if (!waitExit(pid, 5s)) {
    kill(pid, SIGKILL);
    waitExit(pid, 5s);
  }
  pid = -1;
}

}  // namespace

// A folder left over from an earlier run under the same name is removed first. Directory-creation
// errors are not checked here; a failed write below catches a folder that is missing.
std::unique_ptr<PipeWireServer> PipeWireServer::Start(const std::string& name, int sampleRate, int quantum) {
  const fs::path dir = fs::temp_directory_path() / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  const fs::path run = dir / "run";
  const fs::path wpConfig = dir / "config" / "wireplumber";
  fs::create_directories(run, ec);
  fs::create_directories(wpConfig / "main.lua.d", ec);
  fs::create_directories(dir / "state", ec);
  // PipeWire keeps its socket only in a runtime folder no one else may enter.
  fs::permissions(run, fs::perms::owner_all, ec);
  // Only the exact value "1" adds the realtime module.
  const char* realtime = std::getenv("VELTRO_JACK_REALTIME");
  if (!write(dir / "pipewire.conf",
             pipewireConf(name, sampleRate, quantum, realtime != nullptr && std::string(realtime) == "1")) ||
      !write(wpConfig / "veltro.conf", kWirePlumberConf) ||
      !write(wpConfig / "main.lua.d" / "90-enable-all.lua", kWirePlumberMain)) {
    std::fprintf(stderr, "cannot write PipeWire's configuration in %s\n", dir.c_str());
    return nullptr;
  }

  // This process's clients (and its children, such as veltro-rec) find the
  // server by these.
  setenv("PIPEWIRE_RUNTIME_DIR", run.c_str(), 1);
  setenv("PIPEWIRE_REMOTE", name.c_str(), 1);
  // The children get their own copy, since they need XDG paths that this process keeps as they
  // are.
  const std::vector<std::string> env = childEnvironment({
      "XDG_RUNTIME_DIR=" + run.string(),
      "PIPEWIRE_RUNTIME_DIR=" + run.string(),
      "PIPEWIRE_REMOTE=" + name,
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_STATE_HOME=" + (dir / "state").string(),
      "DBUS_SESSION_BUS_ADDRESS=disabled:",
  });

  std::unique_ptr<PipeWireServer> server(new PipeWireServer(name, dir.string()));
  server->pipewire_ = spawn({"pipewire", "-c", (dir / "pipewire.conf").string()}, env, dir / "pipewire.log");
  if (server->pipewire_ < 0) return nullptr;
  // WirePlumber gives up when it finds no socket: it starts once the daemon
  // listens.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Stops early if pipewire exits, since Running reaps it.
  while (!fs::exists(run / name) && server->Running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  if (!fs::exists(run / name)) {
    std::fprintf(stderr, "pipewire did not listen; see %s/pipewire.log\n", dir.c_str());
    server->Kill();
    return nullptr;
  }
  server->wireplumber_ = spawn({"wireplumber", "-c", "veltro.conf"}, env, dir / "wireplumber.log");
  // If wireplumber cannot be spawned, the returned nullptr destroys server, which stops pipewire.
  if (server->wireplumber_ < 0) return nullptr;
  return server;
}

// Looks up the shared object that defines the jack_client_open this binary links against. It is
// PipeWire's when that path contains "/pipewire-".
bool PipeWireServer::ServesThisProcess() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&jack_client_open), &info) == 0 || info.dli_fname == nullptr) return false;
  return std::strstr(info.dli_fname, "/pipewire-") != nullptr;
}

bool PipeWireServer::SetQuantum(int frames) {
  // PIPEWIRE_REMOTE is not needed here, because -r passes the socket name.
  const std::vector<std::string> env = childEnvironment({
      "XDG_RUNTIME_DIR=" + (fs::path(dir_) / "run").string(),
      "PIPEWIRE_RUNTIME_DIR=" + (fs::path(dir_) / "run").string(),
  });
  // Sets clock.force-quantum on object 0 of the settings metadata.
  const pid_t pid =
      spawn({"pw-metadata", "-r", name_, "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)}, env,
            fs::path(dir_) / "pw-metadata.log");
  int status = 0;
  if (pid < 0) return false;
  if (!waitExit(pid, 10s, &status)) {
    kill(pid, SIGKILL);
    waitExit(pid, 5s);
    return false;
  }
  // True only if pw-metadata exited with status 0 within 10 s.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reaps the daemon if it has exited, so Pid then reports -1.
bool PipeWireServer::Running() {
  if (pipewire_ <= 0) return false;
  int st = 0;
  if (waitpid(pipewire_, &st, WNOHANG) == pipewire_) {
    pipewire_ = -1;
    return false;
  }
  return true;
}

std::string PipeWireServer::Logs() const {
  std::string text;
  for (const char* log : {"pipewire.log", "wireplumber.log", "pw-metadata.log"}) {
    std::ifstream in(fs::path(dir_) / log);
    // A missing log adds only its header line.
    text += std::string("--- ") + log + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }
  return text;
}

// A second call finds both pids at -1 and only removes the folder again.
void PipeWireServer::Stop() {
  end(wireplumber_, SIGTERM);
  end(pipewire_, SIGTERM);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// The SIGKILL happens before Stop, so Stop's SIGTERM reaches wireplumber alone.
void PipeWireServer::Kill() {
  if (pipewire_ > 0) {
    kill(pipewire_, SIGKILL);
    waitExit(pipewire_, 5s);
    pipewire_ = -1;
  }
  Stop();
}

// Blocks the calling thread for the whole duration.
void PipeWireServer::Stall(std::chrono::milliseconds duration) {
  if (pipewire_ <= 0) return;
  kill(pipewire_, SIGSTOP);
  std::this_thread::sleep_for(duration);
  kill(pipewire_, SIGCONT);
}

PipeWireServer::~PipeWireServer() { Stop(); }

}  // namespace veltro::testing
