#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "midi/drivers/driver.hpp"

namespace veltro::ui {

// Listens to the present ports while no take runs, so a row flashes when its
// keyboard is played before recording, and what the ticked ports play can be
// kept.
//
// Threads: everything but the handlers runs on one thread (the UI thread).
// The handlers run on the MIDI input threads, several ports at once, with no
// lock of the listener held; once StopAll or the destructor returns, none
// runs any more.
class IdleListener {
 public:
  // A message of the port shown in row `row` of the list last given to Follow.
  using FlashFunc = std::function<void(int64_t row)>;
  // A message of a ticked port.
  using KeepFunc = std::function<void(const std::string& port, const midi::drivers::Received& received)>;

  // driver nullptr: the registry's default.
  IdleListener(midi::drivers::Driver* driver, FlashFunc onFlash, KeepFunc onKeep);
  ~IdleListener();
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;

  // Listens to exactly the ports named, which the rows show in that order:
  // stops the listens of ports not named any more or gone, and opens the missing ones
  // (a port that cannot be opened is tried again at the next call and logged
  // once). Ports are ticked as `ticked` says (a shorter list ticks the rest).
  // relabel, when given, is called after the ports have stopped telling their
  // rows and before they tell the new ones: the moment to rebuild the rows.
  // rows[i], when given, is the row that shows names[i] (rows of devices that
  // are not here lie between them); else row i does.
  void Follow(const std::vector<std::string>& names, const std::vector<bool>& ticked,
              const std::function<void()>& relabel = {}, const std::vector<int64_t>& rows = {});

  // Whether the named port's messages are kept.
  void SetTicked(const std::string& name, bool ticked);

  // Stops every listen (a take is about to open the ports, or the window closes).
  void StopAll();

  // The ports listened to now, sorted.
  std::vector<std::string> Listening() const;

 private:
  struct Port {
    std::string Name;
    std::atomic<int64_t> Row{-1};
    std::atomic<bool> Ticked{true};
    // Its system said the port has gone: the next Follow that names it
    // listens anew (a server started again has the port under its name).
    std::atomic<bool> Gone{false};
    midi::drivers::StopFunc Stop;
  };

  midi::drivers::Driver* const driver_;
  const FlashFunc onFlash_;
  const KeepFunc onKeep_;
  std::vector<std::shared_ptr<Port>> ports_;
  std::set<std::string> logged_;  // ports whose failure to open was logged
};

}  // namespace veltro::ui
