#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <jack/jack.h>

#include "core/clock_map.hpp"
#include "metronome/mixer.hpp"

namespace veltro::metronome {

// The output on a JACK server: a client of its own ("Veltro") with one audio
// port connected to the first system playback port, fed by a Mixer. A
// scheduled click lands on the frame JACK's own clock gives its due instant,
// through a ClockMap kept current from a thread of its own.
class JackOutput {
 public:
  // nullptr when no JACK server is reachable or the client cannot be set up;
  // never starts a server. channels is the mixer's interleave: the port plays
  // the first channel.
  static std::unique_ptr<JackOutput> Open(Mixer& mixer, int channels);
  // Leaves a dead server alone: a client whose server shut down is neither
  // deactivated nor closed (its small handle is left behind).
  ~JackOutput();

  JackOutput(const JackOutput&) = delete;
  JackOutput& operator=(const JackOutput&) = delete;

  int SampleRate() const { return rate_; }
  unsigned BufferFrames() const { return bufferFrames_.load(std::memory_order_acquire); }
  // The port's playback latency (the largest JACK reports), kept current.
  std::chrono::nanoseconds Latency() const;
  // False once the server has shut the client down.
  bool Alive() const { return alive_.load(std::memory_order_acquire); }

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
  // The calibration thread: refreshes clock_ every second until told to stop.
  void calibrate();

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

  std::mutex mu_;  // guards stopping_; never taken on JACK's threads
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread calibrator_;
};

}  // namespace veltro::metronome
