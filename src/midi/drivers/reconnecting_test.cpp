// The reconnecting driver over systems the test takes away and brings back.

#include "midi/drivers/reconnecting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "midi/fake_system.hpp"

namespace midi::drivers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls done every 2 ms and gives up after 20 s, returning false so that ASSERT_TRUE fails the
// test instead of leaving it hanging.
bool waitFor(const std::function<bool()>& done) {
  const auto until = Clock::now() + 20s;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using System = fake::System;

// What a reconnecting driver said of its systems, and how often its watches
// were told.
struct Heard {
  // Guards lines, which OnSystem appends to while the test reads them through Lines.
  std::mutex mu;
  std::vector<std::string> lines;
  // Counts calls to the watch the test installs; it is atomic because the test reads it while
  // waiting on the driver.
  std::atomic<int> told{0};

  // Retries and polls every 5 ms to keep the tests short. sameSystemFor becomes SameSystemFor: the
  // first test passes 10 minutes so that only the lost system is waited for, and the second passes
  // 0 ms so another system may be taken at once.
  ReconnectOptions options(std::chrono::milliseconds sameSystemFor) {
    return {
        .RetryEvery = 5ms, .SameSystemFor = sameSystemFor, .PollEvery = 5ms, .OnSystem = [this](const SystemChange& c) {
          std::lock_guard lock(mu);
          lines.push_back(Describe(c));
        }};
  }
  // Returns a copy taken under the lock, so the caller's vector does not change while OnSystem
  // appends.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// An enumeration error becomes a single "error: ..." entry, so a failing comparison shows the
// error text.
std::vector<std::string> names(Driver& d) {
  std::vector<std::string> out;
  auto ins = d.Ins();
  if (!ins) return {"error: " + ins.error().Text()};
  for (const auto& p : *ins) out.push_back(p->String());
  return out;
}

TEST(Reconnecting, ASystemThatGoesIsSaidOnceListsNothingAndIsReachedAgainWithItsPorts) {
  System jack{.name = "JACK"};
  System alsa{.name = "ALSA sequencer"};
  // JACK reports its own port changes, and the final check relies on that: a port added after the
  // reconnection must reach the watch with no waiting.
  jack.ports.TellChanges();
  jack.ports.AddPort("keys:out");
  alsa.ports.AddPort("Keys MIDI 1");
  Heard heard;
  // JACK comes first in the list and is reachable, so it is used while ALSA stays unopened.
  auto d = Reconnecting::New({jack.backend(), alsa.backend()}, heard.options(10min));
  ASSERT_FALSE(d->StartError());
  auto unwatch = d->Watch([&] { heard.told.fetch_add(1); });
  ASSERT_TRUE(unwatch);
  EXPECT_EQ(d->System(), "JACK");
  EXPECT_EQ(names(*d), std::vector<std::string>{"keys:out"});

  jack.kill();
  // Waits until the loss has been described exactly once and the watch has been told of it.
  ASSERT_TRUE(waitFor([&] { return heard.Lines().size() == 1 && heard.told.load() >= 1; }));
  EXPECT_FALSE(d->Alive());
  EXPECT_EQ(d->System(), "");
  EXPECT_EQ(names(*d), std::vector<std::string>{});
  // The same system only, for as long as its devices may come back under
  // their names: the other one, reachable all along, is left alone.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(alsa.opened.load(), 0);

  // Takes a snapshot of the count, so the wait below needs a notice that came after JACK returned.
  const int told = heard.told.load();
  jack.up.store(true);
  ASSERT_TRUE(waitFor([&] { return d->Alive() && heard.told.load() > told; }));
  EXPECT_EQ(names(*d), std::vector<std::string>{"keys:out"});
  EXPECT_EQ(heard.Lines(), (std::vector<std::string>{"MIDI system JACK has gone; waiting for it to come back",
                                                     "MIDI system JACK is back"}));
  // Its notices reach the watches again.
  const int before = heard.told.load();
  jack.ports.AddPort("pads:out");
  // This is checked without waiting, because the notice arrives as the port is added.
  EXPECT_EQ(heard.told.load(), before + 1);
  (*unwatch)();
}

// With 0 ms for SameSystemFor, losing JACK moves the driver straight on to ALSA.
TEST(Reconnecting, AfterAWhileAnotherSystemIsUsedAndWithNoneAtTheStartOneIsLookedFor) {
  System jack{.name = "JACK"};
  System alsa{.name = "ALSA sequencer", .tells = false};
  jack.up.store(false);
  alsa.up.store(false);
  alsa.ports.AddPort("Keys MIDI 1");
  Heard heard;
  auto d = Reconnecting::New({jack.backend(), alsa.backend()}, heard.options(0ms));
  ASSERT_TRUE(d->StartError());
  // Every listed system is named in the start error, in the order the systems were given.
  EXPECT_EQ(d->StartError()->Text(), "no MIDI system could be reached (tried JACK, ALSA sequencer)");
  EXPECT_EQ(names(*d), std::vector<std::string>{});

  jack.up.store(true);
  ASSERT_TRUE(waitFor([&] { return d->System() == "JACK"; }));
  // The expected lines below show that the loss is still reported before ALSA is taken.
  jack.kill();
  alsa.up.store(true);
  ASSERT_TRUE(waitFor([&] { return d->System() == "ALSA sequencer"; }));
  EXPECT_EQ(names(*d), std::vector<std::string>{"Keys MIDI 1"});
  EXPECT_EQ(heard.Lines(), (std::vector<std::string>{"MIDI system JACK is used now",
                                                     "MIDI system JACK has gone; waiting for it to come back",
                                                     "MIDI system ALSA sequencer is used now"}));
  // A system that says nothing of its changes is polled through the watches.
  auto unwatch = d->Watch([&] { heard.told.fetch_add(1); });
  ASSERT_TRUE(unwatch);
  // ALSA is built with tells = false, so these repeated calls to the watch do not come from
  // reports by ALSA itself.
  EXPECT_TRUE(waitFor([&] { return heard.told.load() >= 3; }));
  (*unwatch)();
}

}  // namespace
}  // namespace midi::drivers
