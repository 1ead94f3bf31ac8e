#include "midi/port_watcher.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "midi/ports.hpp"

namespace midi {

using Clock = std::chrono::steady_clock;

std::vector<std::string> PortListing::Names() const {
  std::vector<std::string> names;
  names.reserve(Ports.size());
  for (const auto& port : Ports) names.push_back(port->String());
  return names;
}

struct PortWatcher::Sub {
  Handler handler;
  std::mutex call;  // held while the handler runs
  std::atomic<bool> ended{false};
};

struct PortWatcher::State {
  drivers::Driver* driver = nullptr;
  std::chrono::milliseconds interval{500};
  std::function<std::vector<drivers::InPtr>()> list;
  std::atomic<bool> told{false};
  std::atomic<uint64_t> listings{0};
  std::atomic<std::thread::id> thread;

  std::mutex mu;  // guards the fields below; never held while listing or calling a handler
  std::condition_variable cv;
  std::vector<std::shared_ptr<Sub>> subs;
  bool dirty = false;  // a listing was asked for
  bool quit = false;
  std::optional<Clock::time_point> due;  // the next listing nobody asked for

  void run();
};

void PortWatcher::State::run() {
  pthread_setname_np(pthread_self(), "port-watcher");
  thread.store(std::this_thread::get_id());
  std::unique_lock lock(mu);
  while (!quit) {
    if (subs.empty()) {
      // Nobody to hand a list to: nothing is listed, and asking waits for one.
      dirty = false;
      due.reset();
      cv.wait(lock, [&] { return quit || !subs.empty(); });
      continue;
    }
    if (!dirty) {
      const auto woken = [&] { return quit || dirty || subs.empty(); };
      if (!due) {
        cv.wait(lock, woken);
        continue;
      }
      if (cv.wait_until(lock, *due, woken)) continue;
    }
    dirty = false;
    const Clock::time_point at = Clock::now();
    if (told.load()) {
      due.reset();
    } else {
      // A ticker that drops the ticks a slow listing missed.
      Clock::time_point next = due.value_or(at) + interval;
      if (next <= at) next = at + interval;
      due = next;
    }
    lock.unlock();
    PortListing listing{at, list ? list() : GetInPorts(driver)};
    listings.fetch_add(1);
    lock.lock();
    const std::vector<std::shared_ptr<Sub>> now = subs;
    lock.unlock();
    for (const auto& sub : now) {
      std::lock_guard call(sub->call);
      if (!sub->ended.load()) sub->handler(listing);
    }
    lock.lock();
  }
}

PortWatcher::Subscription::Subscription(std::weak_ptr<State> state, std::shared_ptr<Sub> sub)
    : state_(std::move(state)), sub_(std::move(sub)) {}

PortWatcher::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), sub_(std::move(other.sub_)) {}

PortWatcher::Subscription& PortWatcher::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
    sub_ = std::move(other.sub_);
  }
  return *this;
}

PortWatcher::Subscription::~Subscription() { Cancel(); }

void PortWatcher::Subscription::Cancel() {
  const std::shared_ptr<Sub> sub = std::exchange(sub_, nullptr);
  if (!sub) return;
  const std::shared_ptr<State> state = state_.lock();
  if (state) {
    std::lock_guard lock(state->mu);
    std::erase(state->subs, sub);
  }
  if (state && state->thread.load() == std::this_thread::get_id()) {
    // From a handler: the call under way may be this one.
    sub->ended.store(true);
    return;
  }
  std::lock_guard call(sub->call);
  sub->ended.store(true);
}

std::shared_ptr<PortWatcher> PortWatcher::New(PortWatcherOptions options) {
  return std::shared_ptr<PortWatcher>(new PortWatcher(std::move(options)));
}

PortWatcher::PortWatcher(PortWatcherOptions options) : state_(std::make_shared<State>()) {
  state_->driver = options.Driver;
  state_->interval = std::max(options.PollInterval, std::chrono::milliseconds(1));
  state_->list = std::move(options.List);
  if (options.Driver != nullptr) {
    std::weak_ptr<State> weak = state_;
    auto watch = options.Driver->Watch([weak] {
      auto state = weak.lock();
      if (!state) return;
      {
        std::lock_guard lock(state->mu);
        // A change nobody hears of is not listed later either.
        if (state->subs.empty()) return;
        state->dirty = true;
      }
      state->cv.notify_all();
    });
    if (watch) {
      unwatch_ = std::move(*watch);
      state_->told.store(true);
    }
  }
  thread_ = std::thread([state = state_] { state->run(); });
}

PortWatcher::~PortWatcher() {
  if (unwatch_) unwatch_();
  {
    std::lock_guard lock(state_->mu);
    state_->quit = true;
  }
  state_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the last owner let go in a handler; the thread keeps its state
  } else {
    thread_.join();
  }
}

PortWatcher::Subscription PortWatcher::Subscribe(Handler handler) {
  auto sub = std::make_shared<Sub>();
  sub->handler = std::move(handler);
  {
    std::lock_guard lock(state_->mu);
    state_->subs.push_back(sub);
    // Where the driver tells of changes, a listing waits for one (or for
    // ListSoon); a polled one keeps its grid.
    if (!state_->told.load() && !state_->due) state_->due = Clock::now() + state_->interval;
  }
  state_->cv.notify_all();
  return Subscription(state_, std::move(sub));
}

void PortWatcher::ListSoon() {
  {
    std::lock_guard lock(state_->mu);
    state_->dirty = true;
  }
  state_->cv.notify_all();
}

bool PortWatcher::Told() const { return state_->told.load(); }

uint64_t PortWatcher::Listings() const { return state_->listings.load(); }

drivers::Driver* PortWatcher::Driver() const { return state_->driver; }

}  // namespace midi
