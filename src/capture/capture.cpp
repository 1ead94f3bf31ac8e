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

void joinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // a handler on the poller itself restarted the capture
  } else {
    t.join();
  }
}

}  // namespace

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
      pollInterval_(std::max(options.PollInterval, std::chrono::milliseconds(1))),
      driver_(options.Driver) {}

void MultiCapture::SetPortHandlers(BackHandler onBack, NewDeviceHandler onNewDevice) {
  onBack_ = std::move(onBack);
  onNewDevice_ = std::move(onNewDevice);
}

MultiCapture::~MultiCapture() {
  Stop();
  std::thread last;
  {
    std::lock_guard lock(mu_);
    last = std::move(poller_);
  }
  joinOrDetach(last);
}

Status MultiCapture::StartSnapshot(const std::vector<std::string>& ports) { return start(ports, false); }

Status MultiCapture::StartAvailable(const std::vector<std::string>& ports) { return start(ports, true); }

Status MultiCapture::start(const std::vector<std::string>& ports, bool tolerant) {
  // The previous take's poller was signalled by Stop; it must be gone before
  // this take's ports and lost-device set replace the ones it checks.
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    if (started_) return Fail("capture already running");
    previous = std::move(poller_);
  }
  joinOrDetach(previous);

  std::vector<int64_t> missing;
  std::vector<Error> errors;
  {
    std::lock_guard lock(mu_);
    if (started_) return Fail("capture already running");
    ports_ = ports;
    const Clock::time_point start = Clock::now();
    startNs_.store(start.time_since_epoch().count());
    ++take_;
    stopFuncs_.assign(ports.size(), {});
    serials_.assign(ports.size(), 0);
    disconnected_.clear();
    known_ = std::set<std::string>(ports.begin(), ports.end());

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
        return Fail(std::move(*failure));
      }
      disconnected_.insert(device);
      missing.push_back(device);
      errors.push_back(std::move(*failure));
    }

    started_ = true;
    pollStop_ = std::make_shared<PollSignal>();
    poller_ = std::thread(&MultiCapture::pollDisconnects, this, pollStop_);
  }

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
  std::lock_guard lock(mu_);
  if (!started_) return;
  for (auto& stop : stopFuncs_) {
    if (stop) stop();
  }
  stopFuncs_.clear();
  serials_.clear();
  started_ = false;
  ++take_;
  if (pollStop_) {
    {
      std::lock_guard lock(pollStop_->mu);
      pollStop_->stopped = true;
    }
    pollStop_->cv.notify_all();
    pollStop_.reset();
  }
}

void MultiCapture::SetSysEx(bool on) {
  std::lock_guard lock(mu_);
  sysex_ = on;
}

Clock::time_point MultiCapture::StartTime() const {
  return Clock::time_point(Clock::duration(startNs_.load()));
}

Result<midi::drivers::StopFunc> MultiCapture::listenLocked(const midi::drivers::InPtr& port, int64_t device) {
  const Clock::time_point start = StartTime();
  const uint64_t serial = ++lastSerial_;
  auto stop = midi::ListenTo(
      port,
      [this, device, start](const midi::drivers::Received& r) {
        if (onEvent_) onEvent_(device, Event{r.At - start, r.InputLatency, r.Msg});
      },
      [this, device, serial] { reportGone(device, serial); }, sysex_);
  if (stop) serials_[device] = serial;
  return stop;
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

void MultiCapture::pollDisconnects(std::shared_ptr<PollSignal> signal) {
  // A ticker: checks on a fixed grid from the start, the first one period in;
  // ticks that fall due during a long check collapse into one, run at once.
  Clock::time_point next = Clock::now() + pollInterval_;
  std::unique_lock lock(signal->mu);
  for (;;) {
    if (signal->cv.wait_until(lock, next, [&] { return signal->stopped; })) return;
    lock.unlock();
    checkPorts(signal.get());
    lock.lock();
    const Clock::time_point now = Clock::now();
    next += pollInterval_;
    if (next <= now) next += ((now - next) / pollInterval_) * pollInterval_;
  }
}

void MultiCapture::checkPorts(const PollSignal* signal) {
  // A list that cannot be read is empty (and says why): its ports are lost.
  const std::vector<midi::drivers::InPtr> listed = midi::GetInPorts(driver_);
  std::set<std::string> present;
  for (const auto& port : listed) present.insert(port->String());

  std::vector<int64_t> gone;
  std::vector<std::pair<int64_t, std::string>> added;
  {
    std::lock_guard lock(mu_);
    // A poller that Stop has already signalled reports nothing more.
    if (pollStop_.get() != signal) return;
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
        // Counted as lost until its listen below opens, like a port that
        // could not be opened at the start.
        const auto device = static_cast<int64_t>(ports_.size());
        ports_.push_back(name);
        stopFuncs_.emplace_back();
        serials_.push_back(0);
        disconnected_.insert(device);
        added.emplace_back(device, name);
      }
    }
  }
  if (onDisconnect_) {
    for (int64_t device : gone) onDisconnect_(device);
  }
  // The device exists for the handler before its first message can arrive.
  for (const auto& [device, name] : added) onNewDevice_(device, name);

  std::vector<int64_t> back;
  {
    std::lock_guard lock(mu_);
    if (pollStop_.get() != signal) return;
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
        ++it;  // tried again at the next check
        continue;
      }
      stopFuncs_[device] = std::move(*stop);
      it = disconnected_.erase(it);
      const bool isNew = std::ranges::any_of(added, [&](const auto& a) { return a.first == device; });
      if (!isNew) back.push_back(device);
    }
  }
  if (!onBack_) return;
  for (int64_t device : back) onBack_(device);
}

}  // namespace veltro::capture
