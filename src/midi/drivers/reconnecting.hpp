#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "midi/drivers/choose.hpp"
#include "midi/drivers/driver.hpp"
#include "midi/drivers/watches.hpp"

namespace midi::drivers {

// The MIDI system itself went away, or one was reached again.
struct SystemChange {
  enum class Kind { Gone, Reached };
  Kind What = Kind::Gone;
  std::string System;  // as its Backend names it ("JACK")
  // Reached: the same system as the one that went (or was reached) last.
  bool Again = false;
};

// The line a program says about the change: "MIDI system JACK has gone;
// waiting for it to come back", "MIDI system JACK is back", "MIDI system ALSA
// sequencer is used now".
std::string Describe(const SystemChange& change);
// Called on the reconnecting driver's own thread, with no lock of it held,
// once per change.
using SystemFunc = std::function<void(const SystemChange& change)>;

struct ReconnectOptions {
  // How often a system is looked for while none is reached.
  std::chrono::milliseconds RetryEvery{1000};
  // For how long after a system went only that one is looked for: a server
  // started again keeps its devices' names, another system names them
  // otherwise, so a take's devices come back only on the same system.
  std::chrono::milliseconds SameSystemFor{5000};
  // How often watches are told the list may have changed while the system
  // says nothing of its changes (so that they poll).
  std::chrono::milliseconds PollEvery{500};
  SystemFunc OnSystem;
};

// The driver of the first reachable backend of an ordered list, which
// outlives its system: when the system goes (a JACK server dies; a server's
// client cannot outlive it), the driver says so once, lists no port, and
// connects again, on a slow timer, to that system when it is back or, after a
// while, to the first of the list that answers. Its watches are told of every
// change of the list, the system's going and coming included, whatever the
// system: so a port watcher follows every system and a take's capture finds
// its devices back by their names. The listens of a system that went are
// told so by its own driver (ListenConfig::OnGone). Thread-safe.
class Reconnecting final : public Driver {
 public:
  // Tries the backends once, in order, on the calling thread; when none
  // answers, StartError says so and the driver looks for one from then on.
  static std::unique_ptr<Reconnecting> New(std::vector<Backend> backends, ReconnectOptions options = {});
  ~Reconnecting() override;
  Reconnecting(const Reconnecting&) = delete;
  Reconnecting& operator=(const Reconnecting&) = delete;

  // "no MIDI system could be reached (tried JACK, ALSA sequencer)" when the
  // first try reached none.
  const std::optional<veltro::Error>& StartError() const { return startError_; }

  std::string String() const override { return "reconnecting"; }
  // The system reached now, as its Backend names it; empty when none.
  std::string System() const;
  // No port while no system is reached.
  veltro::Result<std::vector<InPtr>> Ins() override;
  void Settle() override;
  void Drain() override;
  // Always works: where the system says nothing, the watches are told every
  // PollEvery.
  veltro::Result<UnwatchFunc> Watch(ChangeFunc onChange) override;
  // Whether a system is reached now.
  bool Alive() const override;

 private:
  Reconnecting(std::vector<Backend> backends, ReconnectOptions options);

  // Opens the first of backends that answers, from index `from` on to `to`
  // (exclusive); true when one did. Without mu_.
  bool reach(std::size_t from, std::size_t to);
  // The driver's thread: notices a system gone, looks for one, polls.
  void run();
  std::shared_ptr<Driver> current() const;

  const std::vector<Backend> backends_;
  const ReconnectOptions options_;
  std::optional<veltro::Error> startError_;
  Watches watches_;

  mutable std::mutex mu_;  // guards the fields below; never held while calling out
  std::condition_variable cv_;
  std::shared_ptr<Driver> driver_;  // null while no system is reached
  std::optional<std::size_t> index_;  // of driver_'s backend, or of the last one reached
  UnwatchFunc unwatch_;             // of driver_'s own watch
  bool told_ = false;               // driver_ tells of changes
  bool gone_ = false;               // driver_'s system has gone: the thread is to let it go
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace midi::drivers
