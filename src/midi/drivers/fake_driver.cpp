/*
 * Implements the in-memory driver. Port objects open by their position in the current port list,
 * and open_ counts open port objects per device name. Each listen is kept in the driver's list
 * under the device name it opened on, and Push and Gone find it there and call it on the caller's
 * thread. Changes to listens and enumerations signal changed_, which the Wait methods block on. A
 * port's mu_ is always taken before the driver's mu_, and hooks and watches are called with no
 * lock held.
 */
#include "midi/drivers/fake_driver.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "midi/drivers/listening.hpp"

namespace midi::drivers::fake {

using veltro::Fail;
using veltro::Result;
using veltro::Status;

// Keeps the device name rather than the port number, so pushes keep reaching it even if the list
// is reordered; goneTold makes OnGone run at most once, and feed serialises concurrent Push calls
// on one listen.
struct Driver::Listening : drivers::Listening {
  Listening(std::string device, ListenFunc onMsg, const ListenConfig& config, std::function<void()> onGone)
      : drivers::Listening(std::move(onMsg), config), device(std::move(device)), onGone(std::move(onGone)) {}
  const std::string device;
  const std::function<void()> onGone;
  std::atomic<bool> goneTold{false};
  std::mutex feed;  // one delivery at a time, as a real input thread does
};

class Driver::Port final : public In, public std::enable_shared_from_this<Port> {
 public:
  Port(Driver* driver, int64_t number, std::string name) : driver_(driver), number_(number), name_(std::move(name)) {}
  // Releases this object's count in open_ if it is still open.
  ~Port() override { (void)Close(); }

  Status Open() override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      if (device_) return {};
    }
    {
      std::lock_guard lock(driver_->mu_);
      // The hook is copied under the lock and called with no lock held, so it can block or edit
      // the port list; that is why the open state is checked again below.
      hook = driver_->openHook_;
    }
    if (hook) hook(name_);

    std::lock_guard lock(mu_);
    if (device_) return {};
    std::lock_guard dlock(driver_->mu_);
    const auto& ports = driver_->ports_;
    std::string reason;
    // The number is checked against the list as it is now: port 2 from a three-port listing fails
    // with "no such port" once a port has been removed, or else opens whatever name now sits at
    // position 2.
    if (number_ < 0 || static_cast<std::size_t>(number_) >= ports.size()) {
      reason = "no such port";
    } else if (auto it = driver_->openErrors_.find(ports[number_]); it != driver_->openErrors_.end()) {
      reason = it->second;
    }
    if (!reason.empty())
      return Fail("can't open MIDI in port " + std::to_string(number_) + " (" + name_ + "): " + reason);
    device_ = ports[number_];
    ++driver_->open_[*device_];
    return {};
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (!device_) return {};
    std::lock_guard dlock(driver_->mu_);
    // Erasing at zero keeps open_ holding only devices that are open, so OpenCount falls back to
    // 0.
    if (--driver_->open_[*device_] == 0) driver_->open_.erase(*device_);
    device_.reset();
    return {};
  }

  bool IsOpen() const override {
    std::lock_guard lock(mu_);
    return device_.has_value();
  }
  int64_t Number() const override { return number_; }
  std::string String() const override { return name_; }

  Result<StopFunc> Listen(ListenFunc onMsg, ListenConfig config) override {
    if (!onMsg) return Fail("onMsg callback must not be null");
    std::shared_ptr<Listening> listening;
    {
      std::lock_guard lock(mu_);
      if (!device_)
        return Fail("can't listen on MIDI in port " + std::to_string(number_) + " (" + name_ + "): port is not open");
      listening = std::make_shared<Listening>(*device_, std::move(onMsg), config, std::move(config.OnGone));
    }
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard dlock(driver_->mu_);
      // Registered before changed_ is signalled and before the hook runs, so WaitListening sees it
      // and a message pushed from the hook reaches this listen.
      driver_->listens_.push_back(listening);
      hook = driver_->listenHook_;
    }
    driver_->changed_.notify_all();
    if (hook) hook(listening->device);
    return StopFunc([self = shared_from_this(), listening] {
      // A second call returns here, so only the first call removes the listen, wakes waiters and
      // closes the port.
      if (listening->Stop() == Listening::Stopped::Already) return;
      {
        std::lock_guard dlock(self->driver_->mu_);
        std::erase(self->driver_->listens_, listening);
      }
      self->driver_->changed_.notify_all();
      (void)self->Close();
    });
  }

 private:
  Driver* const driver_;
  const int64_t number_;
  const std::string name_;
  mutable std::mutex mu_;  // guards device_; taken before the driver's
  std::optional<std::string> device_;
};

Driver::~Driver() = default;

Result<std::vector<InPtr>> Driver::Ins() {
  std::lock_guard lock(mu_);
  // Counted and signalled even when enumeration fails, so WaitEnumerations counts attempts.
  ++enumerations_;
  changed_.notify_all();
  if (!enumerationError_.empty()) return Fail(enumerationError_);
  std::vector<InPtr> out;
  // Every call makes new port objects, numbered by position.
  for (std::size_t i = 0; i < ports_.size(); ++i) out.push_back(std::make_shared<Port>(this, i, ports_[i]));
  return out;
}

Result<UnwatchFunc> Driver::Watch(ChangeFunc onChange) {
  {
    std::lock_guard lock(mu_);
    if (!tellsChanges_) return Fail(name_ + " does not tell of port changes");
  }
  return watches_.Add(std::move(onChange));
}

void Driver::TellChanges() {
  std::lock_guard lock(mu_);
  tellsChanges_ = true;
}

void Driver::Notify() { watches_.Notify(); }

void Driver::AddPort(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    ports_.push_back(name);
  }
  // Watches are told after the lock is released.
  watches_.Notify();
}

void Driver::RemovePort(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    // Only the first port of that name leaves the list; its listens stay in listens_, but Push
    // then finds no such port and delivers nothing.
    if (auto it = std::find(ports_.begin(), ports_.end(), name); it != ports_.end()) ports_.erase(it);
  }
  watches_.Notify();
}

void Driver::SetPorts(std::vector<std::string> names) {
  {
    std::lock_guard lock(mu_);
    ports_ = std::move(names);
  }
  watches_.Notify();
}

std::vector<std::string> Driver::Ports() const {
  std::lock_guard lock(mu_);
  return ports_;
}

int Driver::Push(const std::string& port, std::vector<uint8_t> bytes,
                 std::optional<std::chrono::steady_clock::time_point> at) {
  const auto when = at.value_or(std::chrono::steady_clock::now());
  std::vector<std::shared_ptr<Listening>> targets;
  std::chrono::nanoseconds latency{0};
  {
    std::lock_guard lock(mu_);
    // A port missing from the list gets nothing, and Push returns 0.
    if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) return 0;
    for (const auto& l : listens_) {
      if (l->device == port) targets.push_back(l);
    }
    if (auto it = latency_.find(port); it != latency_.end()) latency = it->second;
  }
  int delivered = 0;
  // Delivery runs outside the driver lock on copied targets; it counts only the listens whose Feed
  // reports a delivery.
  for (const auto& l : targets) {
    std::lock_guard feed(l->feed);
    if (l->Feed(when, latency, bytes)) ++delivered;
  }
  return delivered;
}

void Driver::SetInputLatency(const std::string& port, std::chrono::nanoseconds latency) {
  std::lock_guard lock(mu_);
  latency_[port] = latency;
}

void Driver::Gone(const std::string& port) {
  std::vector<std::shared_ptr<Listening>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : listens_) {
      if (l->device == port) targets.push_back(l);
    }
  }
  for (const auto& l : targets) {
    // The exchange keeps repeated Gone calls from telling a listen twice.
    if (l->onGone && !l->goneTold.exchange(true)) l->onGone();
  }
}

void Driver::FailEnumeration(std::string error) {
  std::lock_guard lock(mu_);
  enumerationError_ = std::move(error);
}

void Driver::FailOpen(const std::string& port, std::string error) {
  std::lock_guard lock(mu_);
  // An empty text clears the port's failure instead of storing it.
  if (error.empty()) {
    openErrors_.erase(port);
  } else {
    openErrors_[port] = std::move(error);
  }
}

void Driver::SetOpenHook(std::function<void(const std::string& port)> hook) {
  std::lock_guard lock(mu_);
  openHook_ = std::move(hook);
}

void Driver::SetListenHook(std::function<void(const std::string& port)> hook) {
  std::lock_guard lock(mu_);
  listenHook_ = std::move(hook);
}

int Driver::OpenCount(const std::string& port) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(port);
  return it == open_.end() ? 0 : it->second;
}

int Driver::ListenCount(const std::string& port) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(listens_.begin(), listens_.end(), [&](const auto& l) { return l->device == port; }));
}

int Driver::EnumerationCount() const {
  std::lock_guard lock(mu_);
  return enumerations_;
}

bool Driver::WaitListening(const std::string& port, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is checked again after each signal of changed_ and on timeout; it returns false
  // if no listen of port appeared within the limit.
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(listens_.begin(), listens_.end(), [&](const auto& l) { return l->device == port; });
  });
}

bool Driver::WaitEnumerations(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return enumerations_ >= count; });
}

}  // namespace midi::drivers::fake
