/*
 * Keeps one backend's driver behind a Driver that outlives it, replacing that driver on its own
 * thread. New tries the backends once, then starts run, which releases and reports a gone driver,
 * retries every RetryEvery while none is reached, and polls a driver without a watch every
 * PollEvery. The watch installed by reach sets gone_ and wakes run, and the public methods call a
 * copy of driver_ taken under mu_.
 */
#include "midi/drivers/reconnecting.hpp"

#include <pthread.h>

#include <utility>

namespace midi::drivers {

using Clock = std::chrono::steady_clock;

std::string Describe(const SystemChange& change) {
  const std::string system = "MIDI system " + change.System;
  if (change.What == SystemChange::Kind::Gone) return system + " has gone; waiting for it to come back";
  return system + (change.Again ? " is back" : " is used now");
}

std::unique_ptr<Reconnecting> Reconnecting::New(std::vector<Backend> backends, ReconnectOptions options) {
  std::unique_ptr<Reconnecting> r(new Reconnecting(std::move(backends), std::move(options)));
  if (!r->reach(0, r->backends_.size())) {
    std::string tried;
    for (const Backend& b : r->backends_) tried += (tried.empty() ? "" : ", ") + b.System;
    r->startError_ = veltro::Error("no MIDI system could be reached (tried " + tried + ")");
  }
  // The destructor joins this thread before the object is freed, so the raw pointer stays valid
  // for run.
  r->thread_ = std::thread([raw = r.get()] { raw->run(); });
  return r;
}

Reconnecting::Reconnecting(std::vector<Backend> backends, ReconnectOptions options)
    : backends_(std::move(backends)), options_(std::move(options)) {}

Reconnecting::~Reconnecting() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  // Joining first means run cannot install another driver once driver_ and unwatch_ are taken;
  // unwatch then runs outside mu_, which the watch callback locks.
  if (thread_.joinable()) thread_.join();
  UnwatchFunc unwatch;
  std::shared_ptr<Driver> driver;
  {
    std::lock_guard lock(mu_);
    unwatch = std::move(unwatch_);
    driver = std::move(driver_);
  }
  if (unwatch) unwatch();
}

bool Reconnecting::reach(std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < backends_.size(); ++i) {
    if (!backends_[i].Open) continue;
    auto opened = backends_[i].Open();
    // A failed open or an empty driver counts as no answer, and the next backend is tried.
    if (!opened || !*opened) continue;
    std::shared_ptr<Driver> driver(std::move(*opened));
    Driver* raw = driver.get();
    // Its notices come on its own thread, which must never wait for ours.
    auto watch = driver->Watch([this, raw] {
      if (raw->Alive()) {
        watches_.Notify();
        return;
      }
      {
        std::lock_guard lock(mu_);
        // A notice from a driver already replaced, or a repeated one, changes nothing.
        if (driver_.get() != raw || gone_) return;
        gone_ = true;
      }
      cv_.notify_all();
    });
    {
      std::lock_guard lock(mu_);
      driver_ = driver;
      index_ = i;
      // A driver without a watch of its own leaves told_ false, and run then polls it.
      told_ = watch.has_value();
      unwatch_ = watch ? std::move(*watch) : UnwatchFunc{};
      // Gone before its watch was in place: no notice will come.
      if (!raw->Alive()) gone_ = true;
    }
    cv_.notify_all();
    return true;
  }
  return false;
}

void Reconnecting::run() {
  pthread_setname_np(pthread_self(), "midi-reconnect");
  // Since when no system is reached; unset: look for any.
  std::optional<Clock::time_point> lostAt;
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (gone_) {
      gone_ = false;
      std::shared_ptr<Driver> dead = std::move(driver_);
      UnwatchFunc unwatch = std::move(unwatch_);
      const SystemChange change{SystemChange::Kind::Gone, backends_[*index_].System};
      lostAt = Clock::now();
      // Unwatching, releasing the driver and both notices happen without mu_, which the watch
      // callback locks.
      lock.unlock();
      if (unwatch) unwatch();
      dead.reset();
      if (options_.OnSystem) options_.OnSystem(change);
      watches_.Notify();
      lock.lock();
      continue;
    }
    if (!driver_) {
      if (cv_.wait_for(lock, options_.RetryEvery, [&] { return quit_; })) break;
      const std::optional<std::size_t> last = index_;
      // With the defaults, a system lost at time t is the only one tried from t + 1 s to t + 4 s,
      // and all are tried from about t + 5 s; lostAt is unset after a failed start, so every
      // backend is tried.
      const bool sameOnly = lostAt && last && Clock::now() - *lostAt < options_.SameSystemFor;
      lock.unlock();
      const bool reached = sameOnly ? reach(*last, *last + 1) : reach(0, backends_.size());
      if (reached) {
        SystemChange change{SystemChange::Kind::Reached, {}, false};
        {
          std::lock_guard relock(mu_);
          change.System = backends_[*index_].System;
          // Again is false when no system was reached before, as after a failed start.
          change.Again = last == index_;
        }
        if (options_.OnSystem) options_.OnSystem(change);
        watches_.Notify();
      }
      lock.lock();
      continue;
    }
    if (!told_) {
      // True on quit_ or gone_, which the next turn handles; on timeout the driver is polled.
      if (cv_.wait_for(lock, options_.PollEvery, [&] { return quit_ || gone_; })) continue;
      const std::shared_ptr<Driver> polled = driver_;
      lock.unlock();
      // Nor does it tell of its own going.
      const bool alive = polled->Alive();
      if (alive && !watches_.Empty()) watches_.Notify();
      lock.lock();
      // driver_ may have been replaced while the lock was released, so only the polled driver is
      // marked gone.
      if (!alive && driver_ == polled) gone_ = true;
      continue;
    }
    cv_.wait(lock, [&] { return quit_ || gone_; });
  }
}

std::shared_ptr<Driver> Reconnecting::current() const {
  std::lock_guard lock(mu_);
  return driver_;
}

std::string Reconnecting::System() const {
  std::lock_guard lock(mu_);
  return driver_ && index_ ? backends_[*index_].System : std::string();
}

veltro::Result<std::vector<InPtr>> Reconnecting::Ins() {
  const std::shared_ptr<Driver> d = current();
  // A driver whose system has gone lists no port, even before run replaces it.
  if (!d || !d->Alive()) return std::vector<InPtr>{};
  return d->Ins();
}

void Reconnecting::Settle() {
  if (const std::shared_ptr<Driver> d = current()) d->Settle();
}

void Reconnecting::Drain() {
  if (const std::shared_ptr<Driver> d = current()) d->Drain();
}

veltro::Result<UnwatchFunc> Reconnecting::Watch(ChangeFunc onChange) { return watches_.Add(std::move(onChange)); }

bool Reconnecting::Alive() const {
  const std::shared_ptr<Driver> d = current();
  return d && d->Alive();
}

}  // namespace midi::drivers
