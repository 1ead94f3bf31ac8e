/*
 * Tests PortWatcher against the fake driver. The cases cover one listing per driver notice for
 * each subscriber, polling only while someone subscribes, ListSoon, and a handler that cancels
 * itself. Seen collects each subscriber's lists under its own lock so the test thread can wait on
 * them.
 */
#include "midi/port_watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/drivers/fake_driver.hpp"

namespace midi {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// The lists one subscriber was handed, from the watcher's thread.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Names> lists;

  PortWatcher::Handler Handler() {
    return [this](const PortListing& l) {
      std::lock_guard lock(mu);
      lists.push_back(l.Names());
      cv.notify_all();
    };
  }
  // Waits up to ten seconds for the newest list to equal want. Earlier lists do not count.
  bool WaitLast(const Names& want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return !lists.empty() && lists.back() == want; });
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return lists.size();
  }
};

TEST(PortWatcher, ADriverThatTellsOfChangesIsListedOncePerChangeForEverySubscriber) {
  drivers::fake::Driver driver;
  driver.TellChanges();
  // The 1ms poll interval is never used once the driver tells of changes, and the counts below
  // depend on that.
  auto watcher = PortWatcher::New({.Driver = &driver, .PollInterval = 1ms});
  ASSERT_TRUE(watcher->Told());
  Seen window, take;
  auto a = watcher->Subscribe(window.Handler());
  auto b = watcher->Subscribe(take.Handler());

  driver.AddPort("Keys");
  ASSERT_TRUE(window.WaitLast({"Keys"}));
  ASSERT_TRUE(take.WaitLast({"Keys"}));
  driver.AddPort("Pads");
  ASSERT_TRUE(window.WaitLast({"Keys", "Pads"}));
  ASSERT_TRUE(take.WaitLast({"Keys", "Pads"}));
  driver.RemovePort("Keys");
  ASSERT_TRUE(window.WaitLast({"Pads"}));
  ASSERT_TRUE(take.WaitLast({"Pads"}));
  // At a millisecond's polling this would be hundreds of listings each.
  std::this_thread::sleep_for(200ms);
  // Three changes gave exactly three listings, each shared by both subscribers and not one per
  // subscriber.
  EXPECT_EQ(watcher->Listings(), 3u);
  EXPECT_EQ(driver.EnumerationCount(), 3);
  EXPECT_EQ(window.Count(), 3u);
  EXPECT_EQ(take.Count(), 3u);
}

TEST(PortWatcher, ADriverThatTellsNothingIsPolledOnlyWhileSomeoneSubscribes) {
  drivers::fake::Driver driver;
  auto watcher = PortWatcher::New({.Driver = &driver, .PollInterval = 1ms});
  ASSERT_FALSE(watcher->Told());
  std::this_thread::sleep_for(50ms);
  // With no subscriber, the run loop waits and never lists the ports.
  EXPECT_EQ(driver.EnumerationCount(), 0) << "nobody asked";

  Seen seen;
  auto sub = watcher->Subscribe(seen.Handler());
  driver.AddPort("Keys");
  ASSERT_TRUE(seen.WaitLast({"Keys"}));
  sub.Cancel();
  const std::size_t handed = seen.Count();
  const int listed = driver.EnumerationCount();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.Count(), handed) << "nothing is handed over after Cancel";
  // Cancel does not stop a listing already under way, so at most one more enumeration is allowed.
  EXPECT_LE(driver.EnumerationCount(), listed + 1) << "a listing under way may finish";
}

TEST(PortWatcher, ListSoonListsAtOnceForADriverThatTellsOfChanges) {
  drivers::fake::Driver driver;
  driver.TellChanges();
  driver.SetPorts({"Keys"});
  auto watcher = PortWatcher::New({.Driver = &driver, .PollInterval = 1h});
  Seen seen;
  auto sub = watcher->Subscribe(seen.Handler());
  // With a telling driver and a one-hour interval, nothing is listed until ListSoon sets dirty.
  watcher->ListSoon();
  EXPECT_TRUE(seen.WaitLast({"Keys"}));
}

TEST(PortWatcher, AHandlerMayCancelItsOwnSubscriptionAndIsNotCalledAgain) {
  drivers::fake::Driver driver;
  driver.TellChanges();
  auto watcher = PortWatcher::New({.Driver = &driver, .PollInterval = 1h});
  Seen other;
  int calls = 0;
  PortWatcher::Subscription self;
  // self is assigned after Subscribe returns. The first listing comes only after a port is added,
  // so the handler sees a live subscription by then.
  self = watcher->Subscribe([&](const PortListing&) {
    ++calls;
    self.Cancel();
  });
  auto second = watcher->Subscribe(other.Handler());
  driver.AddPort("Keys");
  ASSERT_TRUE(other.WaitLast({"Keys"}));
  driver.AddPort("Pads");
  ASSERT_TRUE(other.WaitLast({"Keys", "Pads"}));
  // The second listing reached other, and self was erased from subs during the first one, so it
  // was not called again.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace midi
