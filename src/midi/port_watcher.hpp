#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "midi/drivers/driver.hpp"

namespace midi {

// One listing of the input ports.
struct PortListing {
  // When the listing began: whoever enumerated on its own after this moment
  // knows better than this listing.
  std::chrono::steady_clock::time_point At;
  // In the system's order; empty when enumeration failed (GetInPorts says why).
  std::vector<drivers::InPtr> Ports;

  std::vector<std::string> Names() const;
};

struct PortWatcherOptions {
  // nullptr: the registry's default driver.
  drivers::Driver* Driver = nullptr;
  // How often the ports are listed when the driver tells nothing of changes.
  std::chrono::milliseconds PollInterval{500};
  // Lists the ports instead of GetInPorts(Driver). Called on the watcher's
  // thread.
  std::function<std::vector<drivers::InPtr>()> List = nullptr;
};

// Follows the system's list of input ports for everyone in the program who
// needs it, on one thread: it lists the ports when the driver says they
// changed (or every poll interval, for a driver that says nothing), only
// while someone subscribes, and hands each listing to every subscriber.
// Thread-safe; the driver must outlive it.
class PortWatcher {
  struct State;
  struct Sub;

 public:
  // Called on the watcher's thread, one listing after the other, with no lock
  // of the watcher held. It may cancel subscriptions (its own included),
  // subscribe, or ask for a listing; the listing it is handed may be the same
  // list as the last one.
  using Handler = std::function<void(const PortListing& listing)>;

  // Ends its subscription when cancelled or destroyed. Move-only.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();
    // Once it has returned the handler is not called again, except that
    // called from within the handler it lets that call finish. Waits for a
    // call under way on another thread, so it must not be called holding a
    // lock the handler takes. Calling it again does nothing.
    void Cancel();

   private:
    friend class PortWatcher;
    Subscription(std::weak_ptr<State> state, std::shared_ptr<Sub> sub);
    std::weak_ptr<State> state_;
    std::shared_ptr<Sub> sub_;
  };

  static std::shared_ptr<PortWatcher> New(PortWatcherOptions options = {});
  ~PortWatcher();
  PortWatcher(const PortWatcher&) = delete;
  PortWatcher& operator=(const PortWatcher&) = delete;

  // The handler gets every listing from now on: where the driver is polled,
  // the first at the latest one poll interval from now; where it tells of
  // changes, at its next notice or ListSoon.
  [[nodiscard]] Subscription Subscribe(Handler handler);

  // Asks for a listing as soon as the thread can make one (when someone
  // subscribes). Any thread.
  void ListSoon();

  // Whether the driver tells of changes (else the list is polled).
  bool Told() const;
  // Listings made so far.
  uint64_t Listings() const;
  drivers::Driver* Driver() const;

 private:
  explicit PortWatcher(PortWatcherOptions options);

  std::shared_ptr<State> state_;
  drivers::UnwatchFunc unwatch_;
  std::thread thread_;
};

}  // namespace midi
