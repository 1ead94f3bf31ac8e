#include "capture/capture.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "core/quote.hpp"
#include "midi/drivers/registry.hpp"
#include "midi/ports.hpp"

namespace veltro::capture {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Holds a new device's messages while it is announced: the listen is
// connected before the announcement, so nothing played right after it is
// lost, and the handler still runs before any of the device's messages.
struct MultiCapture::Hold {
  std::mutex mu;  // held while the held messages are handed on
  bool holding = true;
  bool closed = false;
  std::vector<Event> held;

  // On the input thread: true when the event was kept (or dropped, the
  // listen having been stopped), false when it is to be handed on now.
  bool Keep(const Event& e) {
    std::lock_guard lock(mu);
    if (closed) return true;
    if (!holding) return false;
    held.push_back(e);
    return true;
  }
  // Hands on what was held, then lets the rest through.
  void Release(const EventHandler& onEvent, int64_t device) {
    std::lock_guard lock(mu);
    if (!closed && onEvent) {
      for (const Event& e : held) onEvent(device, e);
    }
    held.clear();
    holding = false;
  }
  // After the listen has stopped: nothing held is handed on any more.
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    held.clear();
  }
};

std::vector<std::string> ListInPorts(midi::drivers::Driver* driver) {
  std::vector<std::string> names;
  for (const auto& port : midi::GetInPorts(driver)) names.push_back(port->String());
  return names;
}

std::unique_ptr<MultiCapture> New(EventHandler onEvent, DisconnectHandler onDisconnect, Options options) {
  return std::unique_ptr<MultiCapture>(new MultiCapture(std::move(onEvent), std::move(onDisconnect), options));
}

MultiCapture::MultiCapture(EventHandler onEvent, DisconnectHandler onDisconnect, Options options)
    : onEvent_(std::move(onEvent)),
      onDisconnect_(std::move(onDisconnect)),
      driver_(options.Watcher ? options.Watcher->Driver() : options.Driver),
      watcher_(options.Watcher
                   ? std::move(options.Watcher)
                   : midi::PortWatcher::New({.Driver = options.Driver, .PollInterval = options.PollInterval})) {}

void MultiCapture::SetPortHandlers(BackHandler onBack, NewDeviceHandler onNewDevice) {
  onBack_ = std::move(onBack);
  onNewDevice_ = std::move(onNewDevice);
}

MultiCapture::~MultiCapture() {
  Stop();
  // A handler that stopped the take itself may still be finishing a listing.
  std::lock_guard wait(handling_);
}

Status MultiCapture::StartSnapshot(const std::vector<std::string>& ports) { return start(ports, false); }

Status MultiCapture::StartAvailable(const std::vector<std::string>& ports) { return start(ports, true); }

Status MultiCapture::start(const std::vector<std::string>& ports, bool tolerant) {
  std::vector<int64_t> missing;
  std::vector<Error> errors;
  // Cancelled after the mutex is released: a listing being handled may
  // wait for it.
  midi::PortWatcher::Subscription previous;
  midi::PortWatcher::Subscription toCancel;
  {
    std::lock_guard lock(mu_);
    if (started_) return Fail("capture already running");
    ports_ = ports;
    const Clock::time_point start = Clock::now();
    startNs_.store(start.time_since_epoch().count());
    const uint64_t take = ++take_;
    stopFuncs_.assign(ports.size(), {});
    serials_.assign(ports.size(), 0);
    disconnected_.clear();
    known_ = std::set<std::string>(ports.begin(), ports.end());

    // Watched before the take's own listing, so no change after it goes
    // unheard; listings older than it are ignored.
    previous = std::exchange(watching_,
                             watcher_->Subscribe([this, take](const midi::PortListing& l) { checkPorts(l, take); }));
    listedAt_ = Clock::now();
    // One enumeration for the whole take: on JACK it costs milliseconds.
    auto listed = driver_ != nullptr ? driver_->Ins() : midi::drivers::Ins();
    if (listed) {
      for (const auto& port : *listed) known_.insert(port->String());
    }
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const std::string& name = ports_[i];
      const auto device = static_cast<int64_t>(i);
      std::optional<Error> failure;
      if (!listed) {
        failure = Error::WithContext("find port " + Quote(name) + ": ",
                                     Error::WithContext("can't find MIDI input ports: ", listed.error()));
      } else if (auto port = midi::FindInPort(name, *listed); !port) {
        failure = Error::WithContext("find port " + Quote(name) + ": ", port.error());
      } else if (auto stop = listenLocked(*port, device); !stop) {
        failure = Error::WithContext("listen on " + Quote(name) + ": ", stop.error());
      } else {
        stopFuncs_[i] = std::move(*stop);
      }
      if (!failure) continue;
      if (!tolerant) {
        // Undo: what this call opened is released, and a later start may try again.
        for (auto& stop : stopFuncs_) {
          if (stop) stop();
        }
        stopFuncs_.clear();
        ++take_;
        toCancel = std::move(watching_);
        return Fail(std::move(*failure));
      }
      disconnected_.insert(device);
      missing.push_back(device);
      errors.push_back(std::move(*failure));
    }

    started_ = true;
  }
  // Once started, the take hears what is played: a listen's connection may
  // reach the system's graph only a moment after the listen returned.
  if (missing.size() < ports.size()) settle();

  for (const Error& e : errors) LogLine(e.Text());
  if (onDisconnect_) {
    for (int64_t device : missing) onDisconnect_(device);
  }
  if (ports.empty() || missing.size() < ports.size()) return Ok();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.Text();
  }
  return Fail(Error::Wrap(std::move(text), errors.front()));
}

void MultiCapture::Stop() {
  midi::PortWatcher::Subscription watching;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    for (auto& stop : stopFuncs_) {
      if (stop) stop();
    }
    stopFuncs_.clear();
    serials_.clear();
    started_ = false;
    ++take_;
    watching = std::move(watching_);
  }
  // Without the mutex: a listing being handled may be waiting for it.
  watching.Cancel();
}

void MultiCapture::SetSysEx(bool on) {
  std::lock_guard lock(mu_);
  sysex_ = on;
}

Clock::time_point MultiCapture::StartTime() const { return Clock::time_point(Clock::duration(startNs_.load())); }

Result<midi::drivers::StopFunc> MultiCapture::listenLocked(const midi::drivers::InPtr& port, int64_t device,
                                                           std::shared_ptr<Hold> hold) {
  const Clock::time_point start = StartTime();
  const uint64_t serial = ++lastSerial_;
  auto stop = midi::ListenTo(
      port,
      [this, device, start, hold](const midi::drivers::Received& r) {
        const Event e{r.At - start, r.InputLatency, r.Msg, r.Frame};
        if (hold && hold->Keep(e)) return;
        if (onEvent_) onEvent_(device, e);
      },
      [this, device, serial] { reportGone(device, serial); }, sysex_);
  if (!stop) return stop;
  serials_[device] = serial;
  if (!hold) return stop;
  return midi::drivers::StopFunc([stop = std::move(*stop), hold] {
    stop();
    hold->Close();
  });
}

std::optional<FrameStamp> MultiCapture::FrameNow() const {
  const midi::drivers::Driver* d = driver_ != nullptr ? driver_ : midi::drivers::Default();
  return d != nullptr ? d->FrameNow() : std::nullopt;
}

void MultiCapture::Drain() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
  }
  if (midi::drivers::Driver* d = driver_ != nullptr ? driver_ : midi::drivers::Default()) d->Drain();
}

void MultiCapture::settle() {
  if (midi::drivers::Driver* d = driver_ != nullptr ? driver_ : midi::drivers::Default()) d->Settle();
}

void MultiCapture::reportGone(int64_t device, uint64_t serial) {
  {
    std::lock_guard lock(mu_);
    // Stop forgets the serials, and a reopened device has a new one: a
    // notice of a listen that is no longer the device's is old.
    if (device < 0 || static_cast<std::size_t>(device) >= serials_.size() || serials_[device] != serial ||
        disconnected_.contains(device)) {
      return;
    }
    disconnected_.insert(device);
  }
  if (onDisconnect_) onDisconnect_(device);
}

void MultiCapture::checkPorts(const midi::PortListing& listing, uint64_t take) {
  std::lock_guard handling(handling_);
  // A list that cannot be read is empty (and says why): its ports are lost.
  const std::vector<midi::drivers::InPtr>& listed = listing.Ports;
  std::set<std::string> present;
  for (const auto& port : listed) present.insert(port->String());

  std::vector<int64_t> gone;
  struct Added {
    int64_t device;
    std::string name;
    std::shared_ptr<Hold> hold;  // null when its listen did not open
  };
  std::vector<Added> added;
  {
    std::lock_guard lock(mu_);
    // A listing of a past take, or one made before this take listed the
    // ports itself, tells nothing new.
    if (!started_ || take_ != take || listing.At < listedAt_) return;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const auto device = static_cast<int64_t>(i);
      if (disconnected_.contains(device) || present.contains(ports_[i])) continue;
      disconnected_.insert(device);
      gone.push_back(device);
    }
    if (onNewDevice_) {
      for (const auto& port : listed) {
        const std::string name = port->String();
        if (!known_.insert(name).second) continue;
        const auto device = static_cast<int64_t>(ports_.size());
        ports_.push_back(name);
        stopFuncs_.emplace_back();
        serials_.push_back(0);
        auto hold = std::make_shared<Hold>();
        auto found = midi::FindInPort(name, listed);
        auto stop = found ? listenLocked(*found, device, hold) : Result<midi::drivers::StopFunc>(Fail(found.error()));
        if (stop) {
          stopFuncs_[device] = std::move(*stop);
        } else {
          // Counted as lost until a later listing opens it, like a port
          // that could not be opened at the start.
          disconnected_.insert(device);
          hold.reset();
        }
        added.push_back({device, name, std::move(hold)});
      }
    }
  }
  if (std::ranges::any_of(added, [](const Added& a) { return a.hold != nullptr; })) settle();
  if (onDisconnect_) {
    for (int64_t device : gone) onDisconnect_(device);
  }
  for (const auto& a : added) {
    onNewDevice_(a.device, a.name);
    if (a.hold) a.hold->Release(onEvent_, a.device);
  }

  std::vector<int64_t> back;
  bool reopened = false;
  {
    std::lock_guard lock(mu_);
    if (!started_ || take_ != take) return;
    for (auto it = disconnected_.begin(); it != disconnected_.end();) {
      const int64_t device = *it;
      const std::string& name = ports_[device];
      auto port = present.contains(name) ? midi::FindInPort(name, listed) : Result<midi::drivers::InPtr>(Fail(""));
      if (!port) {
        ++it;
        continue;
      }
      if (stopFuncs_[device]) std::exchange(stopFuncs_[device], {})();
      auto stop = listenLocked(*port, device);
      if (!stop) {
        ++it;  // tried again at the next listing
        continue;
      }
      stopFuncs_[device] = std::move(*stop);
      reopened = true;
      it = disconnected_.erase(it);
      const bool isNew = std::ranges::any_of(added, [&](const Added& a) { return a.device == device; });
      if (!isNew) back.push_back(device);
    }
  }
  if (reopened) settle();
  if (!onBack_) return;
  for (int64_t device : back) onBack_(device);
}

}  // namespace veltro::capture
