#include "capture/capture.hpp"

#include <algorithm>
#include <optional>

#include "core/log.hpp"
#include "core/quote.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "midi/ports.hpp"

namespace veltro::capture {
namespace {

using Clock = std::chrono::steady_clock;

// Without an explicit driver the program runs on RtMidi's.
midi::drivers::Driver* driverOrDefault(midi::drivers::Driver* driver) {
  if (driver == nullptr) midi::drivers::rtmididrv::Register();
  return driver;
}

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
  for (const auto& port : midi::GetInPorts(driverOrDefault(driver))) names.push_back(port->String());
  return names;
}

std::unique_ptr<MultiCapture> New(EventHandler onEvent, DisconnectHandler onDisconnect, Options options) {
  return std::unique_ptr<MultiCapture>(new MultiCapture(std::move(onEvent), std::move(onDisconnect), options));
}

MultiCapture::MultiCapture(EventHandler onEvent, DisconnectHandler onDisconnect, Options options)
    : onEvent_(std::move(onEvent)),
      onDisconnect_(std::move(onDisconnect)),
      pollInterval_(std::max(options.PollInterval, std::chrono::milliseconds(1))),
      driver_(driverOrDefault(options.Driver)) {}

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
    startTime_ = Clock::now();
    stopFuncs_.clear();
    stopFuncs_.reserve(ports.size());
    disconnected_.clear();

    const Clock::time_point start = startTime_;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const std::string& name = ports_[i];
      const auto device = static_cast<int64_t>(i);
      std::optional<Error> failure;
      if (auto port = midi::FindInPort(name, driver_); !port) {
        failure = Error::WithContext("find port " + Quote(name) + ": ", port.error());
      } else if (auto stop = midi::ListenTo(*port,
                                            [this, device, start](midi::Message msg, int32_t) {
                                              const auto elapsed = Clock::now() - start;
                                              if (onEvent_) onEvent_(device, elapsed, msg);
                                            });
                 !stop) {
        failure = Error::WithContext("listen on " + Quote(name) + ": ", stop.error());
      } else {
        stopFuncs_.push_back(std::move(*stop));
      }
      if (!failure) continue;
      if (!tolerant) {
        // Undo: what this call opened is released, and a later start may try again.
        for (auto& stop : stopFuncs_) stop();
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
  for (auto& stop : stopFuncs_) stop();
  stopFuncs_.clear();
  started_ = false;
  if (pollStop_) {
    {
      std::lock_guard lock(pollStop_->mu);
      pollStop_->stopped = true;
    }
    pollStop_->cv.notify_all();
    pollStop_.reset();
  }
}

void MultiCapture::pollDisconnects(std::shared_ptr<PollSignal> signal) {
  // A ticker: checks on a fixed grid from the start, the first one period in;
  // ticks that fall due during a long check collapse into one, run at once.
  Clock::time_point next = Clock::now() + pollInterval_;
  std::unique_lock lock(signal->mu);
  for (;;) {
    if (signal->cv.wait_until(lock, next, [&] { return signal->stopped; })) return;
    lock.unlock();
    checkDisconnects(signal.get());
    lock.lock();
    const Clock::time_point now = Clock::now();
    next += pollInterval_;
    if (next <= now) next += ((now - next) / pollInterval_) * pollInterval_;
  }
}

void MultiCapture::checkDisconnects(const PollSignal* signal) {
  const std::vector<std::string> listed = ListInPorts(driver_);
  const std::set<std::string> present(listed.begin(), listed.end());

  std::vector<int64_t> gone;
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
  }
  if (!onDisconnect_) return;
  for (int64_t device : gone) onDisconnect_(device);
}

}  // namespace veltro::capture
