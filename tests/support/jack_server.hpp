#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace veltro::testing {

class PipeWireServer;

// A private server of the JACK API for the life of the object: jackd on its
// dummy backend (no sound hardware, no kernel support needed), or, with
// VELTRO_TEST_SERVER=pipewire in the environment, a private PipeWire
// (pipewire_server.hpp) for a process whose libjack is PipeWire's. Every JACK
// client this process makes afterwards talks to it: JACK_DEFAULT_SERVER (or
// PIPEWIRE_REMOTE) names it, and JACK_NO_START_SERVER keeps clients from
// starting another one if it dies.
class JackServer {
 public:
  enum class Kind { Jackd, PipeWire };
  // The kind the environment asks for.
  static Kind KindFromEnvironment();

  // Starts `jackd --no-realtime -d dummy -r 44100 -p 256` (`--realtime` with
  // VELTRO_JACK_REALTIME=1 in the environment, for benches), or PipeWire at
  // that rate and quantum, under a fresh server name and waits until a
  // client can connect (on PipeWire: and sees the period and the playback
  // ports). Returns nullptr (and says why on stderr) when the server does
  // not come up in time.
  static std::unique_ptr<JackServer> Start(std::chrono::seconds timeout = std::chrono::seconds(30));
  // The same at another sample rate and period.
  static std::unique_ptr<JackServer> Start(int sampleRate, int periodFrames,
                                           std::chrono::seconds timeout = std::chrono::seconds(30));
  ~JackServer();

  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  const std::string& Name() const { return name_; }
  Kind ServerKind() const { return pipewire_ ? Kind::PipeWire : Kind::Jackd; }
  // The server's process (jackd, or the PipeWire daemon), for a benchmark
  // that watches what it costs; -1 once stopped.
  pid_t Pid() const;
  // Changes the graph's period, as its user would (jack_set_buffer_size on
  // jackd, the forced quantum on PipeWire), and returns once a client runs
  // at it; false when it did not change in time.
  bool SetPeriod(int frames);
  // Stops the server and waits for it to exit; called by the destructor.
  void Stop();
  // Kills the server at once (SIGKILL), as a crash would, and waits for it;
  // then tidies what the dead server left behind.
  void Kill();
  // Kills the server at once, as a crash would, and waits for it, leaving
  // its name to StartAgain: the dead server keeps its slot in JACK's
  // registry until a server of its name starts (and stops in order), which
  // StartAgain or else the destructor does.
  void Crash();
  // Starts the server again under its name, rate and period, as a service
  // manager restarts a crashed one, and waits until it accepts clients;
  // false (said on stderr) when it does not come up in time.
  bool StartAgain(std::chrono::seconds timeout = std::chrono::seconds(30));
  // Freezes the whole server for a while (SIGSTOP, then SIGCONT), as a
  // machine that does not schedule it would: the backend wakes late, reports
  // an xrun and JACK re-estimates its clock from there. Its clients keep
  // running, without cycles. On PipeWire the daemon, which holds the graph's
  // driver, is frozen the same way.
  void Stall(std::chrono::milliseconds duration);

  static constexpr int kSampleRate = 44100;
  static constexpr int kPeriodFrames = 256;

 private:
  JackServer(std::string name, pid_t pid);
  static std::unique_ptr<JackServer> StartPipeWire(const std::string& name, int sampleRate, int periodFrames,
                                                   std::chrono::seconds timeout);
  std::string name_;
  pid_t pid_ = -1;  // jackd's
  std::unique_ptr<PipeWireServer> pipewire_;
  int rate_ = kSampleRate;
  int period_ = kPeriodFrames;
  bool crashed_ = false;  // killed, and not started again yet
};

// A MIDI source the recorder can listen to: a virtual output port of its own
// JACK client, as a keyboard's driver would present one. Each message goes
// out as one event at the start of the next cycle. Closing stops the client's
// process thread before anything it reads is freed, and a client whose
// server has died is left alone.
class MidiSender {
 public:
  // clientName becomes the JACK client, portName its port; the recorder sees
  // the port as "clientName:portName".
  static std::unique_ptr<MidiSender> Open(const std::string& clientName, const std::string& portName);
  ~MidiSender();
  MidiSender(const MidiSender&) = delete;
  MidiSender& operator=(const MidiSender&) = delete;

  bool Send(const std::vector<uint8_t>& bytes);
  void Close();
  const std::string& FullName() const { return fullName_; }

  struct State;

 private:
  MidiSender() = default;
  std::unique_ptr<State> st_;
  std::string fullName_;
};

// A MIDI source that writes its messages at chosen frames: a JACK client of
// the test's own with one output port, its process callback the writer. It
// survives its server: once the server has gone it touches nothing of it.
class FrameSender {
 public:
  static std::unique_ptr<FrameSender> Open(const std::string& clientName, const std::string& portName = "out");
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  struct At {
    uint32_t offset;  // within the cycle
    std::vector<uint8_t> bytes;
  };
  // Writes every message in one coming cycle at its offset, each as one JACK
  // event of whatever length (offsets beyond the period are dropped), and
  // returns the frames they were written at; empty when no cycle came in
  // time.
  std::vector<uint32_t> SendInOneCycle(const std::vector<At>& messages,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // From the next cycle on, writes bytes every intervalFrames frames until
  // StopRepeating.
  void StartRepeating(const std::vector<uint8_t>& bytes, uint32_t intervalFrames);
  void StopRepeating();

  // From the next cycle on, spends this long in each cycle before writing,
  // as a client with much else to do would: its messages are written late
  // in the cycle, after others of the graph have run.
  void SetDawdle(std::chrono::microseconds dawdle);

  // The longest message one cycle of the port can carry, as JACK reports
  // it once the port has had a cycle; 0 when none came in time.
  std::size_t MaxEventSize(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  // The xruns the server has told this client of: cycles a busy machine
  // did not keep, whose events some client may have missed.
  int Xruns() const;

  // The capture latency the port declares from now on, in frames (kept
  // across JACK's latency recomputations).
  void SetCaptureLatency(uint32_t frames);
  // JACK's microseconds for one of its frames (jack_frames_to_time).
  uint64_t FrameTime(uint32_t frame) const;
  bool Alive() const;
  const std::string& FullName() const { return fullName_; }

  struct State;

 private:
  FrameSender() = default;
  std::unique_ptr<State> st_;
  std::string fullName_;
};

}  // namespace veltro::testing
