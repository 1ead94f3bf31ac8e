#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace veltro::testing {

// A private PipeWire serving the JACK API, as most Linux desktops run it
// (pipewire-jack), for the life of the object: no sound hardware, no D-Bus,
// nothing of the user's session. Everything it needs lives in a folder of its
// own: the runtime folder its socket is made in, and the configuration it is
// given. PipeWire runs a dummy driver for the graph's clock and a null sink
// whose ports stand for the machine's playback; WirePlumber (its main and
// policy parts only) manages the graph as a desktop's would.
//
// Only the processes and their configuration live here: a JACK client
// reaches the server through this process's libjack, which must be
// PipeWire's (LD_LIBRARY_PATH as pw-jack sets it), and finds it by the
// PIPEWIRE_RUNTIME_DIR and PIPEWIRE_REMOTE that Start exports.
class PipeWireServer {
 public:
  // Starts PipeWire and WirePlumber under name (the socket's name) with the
  // graph at sampleRate and quantum frames a cycle, and returns at once:
  // whether clients can connect yet is the caller's to wait for. nullptr
  // (and why on stderr) when a process cannot be started.
  static std::unique_ptr<PipeWireServer> Start(const std::string& name, int sampleRate, int quantum);
  ~PipeWireServer();
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;

  // Whether this process's libjack is PipeWire's rather than jackd's.
  static bool ServesThisProcess();

  // Forces the graph's quantum (`clock.force-quantum` of the settings
  // metadata, as pw-metadata sets it); true once the setting was made.
  bool SetQuantum(int frames);
  // The daemon that drives the graph; -1 once stopped.
  pid_t Pid() const { return pipewire_; }
  // The folder that holds its socket, configuration and logs.
  const std::string& Dir() const { return dir_; }
  // Whether the daemon is still running (has not exited on its own).
  bool Running();
  // What the daemon and WirePlumber have logged, for a start that failed.
  std::string Logs() const;

  // Stops WirePlumber, then PipeWire, waits for both and removes the folder.
  void Stop();
  // Kills PipeWire at once (SIGKILL), as a crash would; WirePlumber, left
  // without its server, is stopped, and the folder removed.
  void Kill();
  // Freezes the daemon (SIGSTOP, then SIGCONT): its dummy driver starts no
  // cycle meanwhile. The clients' own data threads, which run their part of
  // each cycle, wait for a cycle that does not come.
  void Stall(std::chrono::milliseconds duration);

 private:
  PipeWireServer(std::string name, std::string dir) : name_(std::move(name)), dir_(std::move(dir)) {}
  std::string name_;
  std::string dir_;
  pid_t pipewire_ = -1;
  pid_t wireplumber_ = -1;
};

}  // namespace veltro::testing
