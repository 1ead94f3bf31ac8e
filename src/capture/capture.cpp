#include "capture/capture.hpp"

#include <algorithm>
#include <optional>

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
    const uint64_t take = ++take_;
    stopFuncs_.clear();
    stopFuncs_.reserve(ports.size());
    disconnected_.clear();

    // One enumeration for the whole take: on JACK it costs milliseconds.
    auto listed = driver_ != nullptr ? driver_->Ins() : midi::drivers::Ins();
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const std::string& name = ports_[i];
      const auto device = static_cast<int64_t>(i);
      std::optional<Error> failure;
      if (!listed) {
        failure = Error::WithContext("find port " + Quote(name) + ": ",
                                     Error::WithContext("can't find MIDI input ports: ", listed.error()));
      } else if (auto port = midi::FindInPort(name, *listed); !port) {
        failure = Error::WithContext("find port " + Quote(name) + ": ", port.error());
      } else if (auto stop = midi::ListenTo(
                     *port,
                     [this, device, start](const midi::drivers::Received& r) {
                       if (onEvent_) onEvent_(device, Event{r.At - start, r.InputLatency, r.Msg});
                     },
                     [this, device, take] { reportGone(device, take); }, sysex_);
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

void MultiCapture::reportGone(int64_t device, uint64_t take) {
  {
    std::lock_guard lock(mu_);
    // take_ moves on at every start and stop: a notice of a stopped take is old.
    if (take != take_ || disconnected_.contains(device)) return;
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
