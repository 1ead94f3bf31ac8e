#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <jack/jack.h>

#include "core/clock_map.hpp"
#include "core/frame_time.hpp"
#include "metronome/mixer.hpp"

namespace veltro::metronome {

// The output on a JACK server: a client of its own ("Veltro") with one audio
// port connected to the first system playback port, fed by a Mixer. A
// scheduled click lands on the frame JACK's own clock gives its due instant,
// through a ClockMap kept current from a thread of its own.
//
// An active client costs the server and this process a wake-up every cycle,
// so the client rests (is deactivated) once nothing has played for a while
// and wakes when asked to or when something is played; the port's
// connections and its last latency figure are kept across a rest.
class JackOutput {
 public:
  // nullptr when no JACK server is reachable or the client cannot be set up;
  // never starts a server. channels is the mixer's interleave: the port plays
  // the first channel.
  static std::unique_ptr<JackOutput> Open(Mixer& mixer, int channels);
  // Leaves a dead server alone: a client whose server shut down is neither
  // deactivated nor closed (its small handle is left behind).
  ~JackOutput();
  // When its server goes, a client of the same name is opened, every
  // kReopenEvery, on the server started again (JACK's clients cannot outlive
  // their server), with one port connected as at the start; the clicks stay
  // those made for the first server's rate.
  static constexpr std::chrono::milliseconds kReopenEvery{1000};

  JackOutput(const JackOutput&) = delete;
  JackOutput& operator=(const JackOutput&) = delete;

  int SampleRate() const { return rate_; }
  unsigned BufferFrames() const { return bufferFrames_.load(std::memory_order_acquire); }
  // The port's playback latency (the largest JACK reports), kept current.
  std::chrono::nanoseconds Latency() const;
  // False from the server's shutting the client down until a client on a
  // server started again is active.
  bool Alive() const { return alive_.load(std::memory_order_acquire); }

  // Any thread but JACK's: makes the client active if it rests and waits until
  // it is (at most wait), so a click due soon after lands on its frame. True
  // when active.
  bool Wake(std::chrono::milliseconds wait);
  // Any thread but JACK's, without waiting: something is being played, so
  // the client stays (or becomes) active for restAfter more.
  void Use();
  // Whether the client is active now.
  bool Active() const { return active_.load(std::memory_order_acquire); }
  // How long after the last use the client rests (tests shorten it).
  void SetRestAfter(std::chrono::milliseconds restAfter);

  // The first frame of the latest cycle a JACK client of this process ran;
  // nullopt once the server has gone. Any thread.
  std::optional<FrameStamp> FrameNow() const;
  // When this output's cycles say frame comes on the steady clock: the
  // latest cycle's first frame read against the steady clock as it ran. Only
  // for waking; nullopt before the first cycle.
  std::optional<std::chrono::steady_clock::time_point> WhenFrame(std::uint64_t frame) const;

 private:
  JackOutput(Mixer& mixer, int channels);

  // JACK's process thread: renders through the mixer, no lock, no allocation.
  static int process(jack_nframes_t frames, void* self);
  // JACK's notification thread; may call no JACK function that talks to the
  // server, holds no lock of ours.
  static void shutdown(jack_status_t code, const char* reason, void* self);
  static int bufferSize(jack_nframes_t frames, void* self);
  static void latency(jack_latency_callback_mode_t mode, void* self);
  void readLatency();
  // The keeper thread: activates the client when it is wanted, refreshes
  // clock_ every second while it is active, and deactivates it after a rest.
  void keep();
  bool activate();
  void deactivate();
  // The client and its port on the running server, with the callbacks set;
  // false when none can be had. Called while no process callback runs.
  bool connect();

  Mixer& mixer_;
  const std::size_t channels_;
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  int rate_ = 0;
  ClockMap clock_;
  // The process thread's scratch, sized once; longer periods render in steps.
  std::vector<std::int16_t> scratch_;

  std::atomic<bool> alive_{true};
  std::atomic<unsigned> bufferFrames_{0};
  std::atomic<std::uint32_t> latencyFrames_{0};
  // Steady nanoseconds at which frame 0 would have come, as the latest cycle
  // saw it; written by the process thread.
  static constexpr std::int64_t kNoFrameZero = INT64_MIN;
  std::atomic<std::int64_t> frameZeroNs_{kNoFrameZero};

  // Set by the keeper only; read anywhere (the latency callback included).
  std::atomic<bool> active_{false};

  std::mutex mu_;  // guards the fields below; never taken on JACK's threads
  std::condition_variable cv_;
  bool stopping_ = false;
  bool wanted_ = false;  // woken or used since the keeper last looked
  std::chrono::steady_clock::time_point lastUse_;
  std::chrono::milliseconds restAfter_{10'000};
  // Where the port was connected when the client last rested.
  std::vector<std::string> connections_;
  bool everActive_ = false;
  std::thread keeper_;
};

}  // namespace veltro::metronome
