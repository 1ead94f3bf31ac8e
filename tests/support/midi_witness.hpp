#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltro::testing {

// A JACK client of the test's own listening to the senders' ports beside the
// recorder: it notes the frame at which JACK delivered each message and the
// xruns the server told of, so that a take can be judged on JACK's frames
// rather than on when a busy machine let the test's threads run.
class MidiWitness {
 public:
  // Connects one input to each source and returns once the connections
  // have carried a cycle; nullptr when the server or a source is missing.
  static std::unique_ptr<MidiWitness> Open(const std::vector<std::string>& sources,
                                           const std::string& clientName = "witness");
  ~MidiWitness();
  MidiWitness(const MidiWitness&) = delete;
  MidiWitness& operator=(const MidiWitness&) = delete;

  struct Heard {
    jack_nframes_t frame;  // the event's own frame: its cycle's first plus its offset
    // JACK's microseconds for that frame: its cycle's start by JACK's clock,
    // the offset at the nominal rate, as the recorder's input stamps it.
    // Frames alone drift from it: a busy machine's dummy backend keeps fewer
    // frames a second than its nominal rate.
    uint64_t usecs;
    std::vector<uint8_t> bytes;  // at most the first three
  };
  // What source i delivered so far, in order.
  std::vector<Heard> HeardFrom(std::size_t source) const;
  // Until every source has delivered at least its expected count; false
  // after the timeout.
  bool WaitFor(const std::vector<std::size_t>& counts, std::chrono::milliseconds timeout) const;
  // Cycles the server says a busy machine did not keep.
  int Xruns() const { return xruns_.load(); }
  // Cycles the server ran without calling the witness, counted in its own
  // next cycle rather than told later: a client held up that long reads a
  // later cycle's time for the events it is handed.
  int MissedCycles() const { return missed_.load(); }
  jack_nframes_t SampleRate() const { return rate_; }
  // Seconds between two messages by JACK's clock.
  static double SecondsBetween(const Heard& from, const Heard& to) {
    return (static_cast<double>(to.usecs) - static_cast<double>(from.usecs)) / 1e6;
  }
  // The same counted in frames, as a take on JACK is: they stop while the
  // server stalls, where JACK's clock runs on.
  static double FrameSecondsBetween(const Heard& from, const Heard& to, jack_nframes_t rate) {
    return static_cast<double>(static_cast<std::int32_t>(to.frame - from.frame)) / rate;
  }

 private:
  MidiWitness() = default;
  static int process(jack_nframes_t frames, void* self);
  bool waitCycles(uint64_t cycles, std::chrono::milliseconds timeout) const;

  static constexpr std::size_t kPorts = 16;
  static constexpr std::size_t kMax = 4096;
  struct Entry {
    jack_nframes_t frame;
    uint64_t usecs;
    uint8_t size;
    std::array<uint8_t, 3> bytes;
  };
  // Written by the process thread only; each count publishes its entries.
  struct Log {
    std::vector<Entry> entries = std::vector<Entry>(kMax);
    std::atomic<std::size_t> count{0};
  };

  jack_client_t* client_ = nullptr;
  jack_nframes_t rate_ = 0;
  std::vector<jack_port_t*> ports_;  // set before activation
  std::array<Log, kPorts> logs_;
  std::atomic<uint64_t> cycles_{0};
  std::atomic<int> xruns_{0};
  std::atomic<int> missed_{0};
  // The process thread's own: where its next cycle should begin.
  bool haveNext_ = false;
  jack_nframes_t nextFirst_ = 0;
};

// How a take on JACK is judged: what it recorded against what it should
// hold ("" when they agree, else one difference a line), and whether the
// server dropped cycles meanwhile: a client kept from a cycle loses that
// cycle's events, whoever else heard them.
struct Judged {
  std::string differences;
  bool faltered = false;
};

// Takes again, three takes at most, only a take that differs while the
// witness saw an xrun; returns the last take's differences. A difference
// on a steady server is a real loss and is returned at once.
std::string TakeUntilSteady(const std::function<Judged()>& take, int tries = 3);

// "" when got and want hold the same messages in the same order, else what
// (a port, a track) followed by both, short.
std::string Differs(const std::string& what, const std::vector<std::vector<uint8_t>>& got,
                    const std::vector<std::vector<uint8_t>>& want);

// The messages of what one source delivered to the witness.
std::vector<std::vector<uint8_t>> BytesOf(const std::vector<MidiWitness::Heard>& heard);

}  // namespace veltro::testing
