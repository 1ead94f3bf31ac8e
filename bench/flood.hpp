#pragma once

// The MIDI flood the JACK benchmarks share: 8 sender ports at 2,000 messages
// a second each, their priming, a paced send of numbered messages, and the
// summary of what was measured.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jack_server.hpp"
#include "spinners.hpp"
#include "midi/message.hpp"

namespace veltro::bench {

using Clock = std::chrono::steady_clock;
using testing::JackServer;
using testing::MidiSender;

constexpr int kPorts = 8;
constexpr int kRate = 2000;  // messages a second on each port
constexpr int kSeconds = 10;
constexpr int kPerPort = kRate * kSeconds;
constexpr double kJackPeriodMs = 1000.0 * JackServer::kPeriodFrames / JackServer::kSampleRate;

struct Senders {
  std::vector<std::unique_ptr<MidiSender>> ports;
  std::vector<std::string> names;  // "client:out", as a capture opens them
};

// Opens kPorts sender ports, their clients named prefix + (first + i).
// Empty when one does not open (the sender has said why on stderr).
std::optional<Senders> OpenSenders(const std::string& prefix, int first = 0);
// The names OpenSenders gives, for a process that does not hold the senders.
std::vector<std::string> SenderNames(const std::string& prefix, int first = 0);

// Sends a Control Change on every port every 100 ms until ready() holds (at
// most 40 s), then waits 200 ms for the last of them. Returns ready().
bool Prime(const Senders& senders, const std::function<bool()>& ready);

// The sequence number rides in a Note On: 4 bits of channel and two data bytes.
std::vector<uint8_t> EncodeSeq(int seq);
// -1 for a message EncodeSeq does not make (a priming Control Change).
int DecodeSeq(const midi::Message& m);

struct SendLog {
  Clock::time_point start, end;
  std::vector<std::vector<Clock::time_point>> sent;  // [port][seq]: when it was handed to the port
  long accepted = 0;  // sends the ports took; a refused one is not counted as sent
};

// Sends perPort numbered messages on every port at kRate, one thread a port;
// the ports are offset by a fraction of the period so their sends do not all
// coincide. A late wake-up catches up at once.
SendLog SendPaced(const Senders& senders, int perPort = kPerPort);

struct Summary {
  std::size_t count = 0;
  double median = 0, p99 = 0, max = 0;
};
Summary Summarize(std::vector<double> values);

// Keeps cores busy (the tests' own spinner processes).
using veltro::testing::Spinners;

inline double Ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace veltro::bench
