/*
 * Tests the port functions against the fake driver. They cover enumeration order and fresh
 * objects, deduplicated failure logs, find-then-close, the normalised delivery of running status
 * and split messages with driver timestamps, the port-gone notice, and stop semantics from other
 * threads and from the callback.
 */
#include "midi/ports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.hpp"
#include "midi/drivers/fake_driver.hpp"

namespace midi {
namespace {

using namespace std::chrono_literals;

// Records each delivered message with its timestamp and input latency. The fake driver calls it on
// the pushing thread.
struct Received {
  std::vector<Message> messages;
  std::vector<std::chrono::steady_clock::time_point> stamps;
  std::vector<std::chrono::nanoseconds> latencies;
  drivers::ListenFunc Func() {
    return [this](const drivers::Received& r) {
      messages.push_back(r.Msg);
      stamps.push_back(r.At);
      latencies.push_back(r.InputLatency);
    };
  }
};

struct Ports : testing::Test {
  drivers::fake::Driver driver;
  void SetUp() override { driver.SetPorts({"Keys", "Drums"}); }
};

TEST_F(Ports, GetInPortsListsNewClosedPortObjectsInOrder) {
  auto first = GetInPorts(&driver);
  auto second = GetInPorts(&driver);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->String(), "Keys");
  EXPECT_EQ(first[0]->Number(), 0);
  EXPECT_EQ(first[1]->String(), "Drums");
  EXPECT_EQ(first[1]->Number(), 1);
  EXPECT_FALSE(first[0]->IsOpen());
  // Each enumeration makes new port objects, so two listings share no pointers.
  EXPECT_NE(first[0], second[0]);
}

TEST_F(Ports, GetInPortsWritesTheErrorLineAndReturnsNothingWhenEnumerationFails) {
  driver.FailEnumeration("no MIDI service");
  testing::internal::CaptureStderr();
  auto ports = GetInPorts(&driver);
  EXPECT_EQ(veltro::testing::WithoutLogTimes(testing::internal::GetCapturedStderr()),
            "can't get midi in ports: no MIDI service\n");
  EXPECT_TRUE(ports.empty());
}

TEST_F(Ports, GetInPortsWritesAFailureOnceUntilItChangesOrEnumerationWorksAgain) {
  // The log state is static across tests, and a successful call resets it so the first failure
  // below is logged.
  GetInPorts(&driver);  // whatever an earlier test left
  testing::internal::CaptureStderr();
  driver.FailEnumeration("no MIDI service");
  for (int poll = 0; poll < 3; ++poll) GetInPorts(&driver);
  driver.FailEnumeration("server gone");
  GetInPorts(&driver);
  driver.FailEnumeration("");
  EXPECT_EQ(GetInPorts(&driver).size(), 2u);
  driver.FailEnumeration("server gone");
  GetInPorts(&driver);
  // The repeated "no MIDI service" is logged once. After the working enumeration, the same "server
  // gone" is logged again.
  EXPECT_EQ(veltro::testing::WithoutLogTimes(testing::internal::GetCapturedStderr()),
            "can't get midi in ports: no MIDI service\n"
            "can't get midi in ports: server gone\n"
            "can't get midi in ports: server gone\n");
}

TEST_F(Ports, FindInPortReturnsTheFoundPortClosedAfterTryingToOpenIt) {
  auto port = FindInPort("Drums", &driver);
  ASSERT_TRUE(port);
  EXPECT_EQ((*port)->String(), "Drums");
  EXPECT_FALSE((*port)->IsOpen());
  // FindInPort opened and closed the port, so no open remains.
  EXPECT_EQ(driver.OpenCount("Drums"), 0);

  driver.FailOpen("Drums", "busy");
  auto refused = FindInPort("Drums", &driver);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "can't open MIDI in port 1 (Drums): busy");
}

TEST_F(Ports, ListenToDeliversNormalisedMessagesWithTheTimeOfTheDriverMessageThatCompletedThem) {
  auto port = FindInPort("Keys", &driver);
  ASSERT_TRUE(port);
  Received got;
  auto stop = ListenTo(*port, got.Func());
  ASSERT_TRUE(stop);
  EXPECT_EQ(driver.OpenCount("Keys"), 1);
  const std::chrono::steady_clock::time_point t0{1s};
  driver.SetInputLatency("Keys", 3ms);
  // One push of five bytes is two note-ons under running status, both stamped t0. The push returns
  // 1 while listening and 0 after stop.
  EXPECT_EQ(driver.Push("Keys", {0x90, 0x3C, 0x64, 0x3E, 0x64}, t0), 1);
  driver.Push("Keys", {0xF7}, t0 + 5ms);              // a stray end of sysex reaches nobody
  // A pitch bend with one data byte waits, and the 0x7F from the next push completes it with that
  // push's time, t0+18ms.
  driver.Push("Keys", {0xE0, 0x7F}, t0 + 15ms);       // completed by the next message
  driver.Push("Keys", {0x7F, 0xF3, 0x11}, t0 + 18ms);  // song select after it
  // Drums is not listened to, so its message is delivered to no one.
  driver.Push("Drums", {0x99, 0x24, 0x64}, t0);        // another port
  EXPECT_EQ(got.messages,
            (std::vector<Message>{{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}, {0xE0, 0x7F, 0x7F}, {0xF3, 0x11}}));
  EXPECT_EQ(got.stamps, (std::vector<std::chrono::steady_clock::time_point>{t0, t0, t0 + 18ms, t0 + 18ms}));
  // Each message carries the port's 3ms input latency.
  EXPECT_EQ(got.latencies, (std::vector<std::chrono::nanoseconds>(4, 3ms)));
  (*stop)();
}

TEST_F(Ports, ListenToPassesOnTheDriversNoticeThatThePortHasGone) {
  auto port = FindInPort("Keys", &driver);
  ASSERT_TRUE(port);
  int gone = 0;
  auto stop = ListenTo(*port, [](const drivers::Received&) {}, [&] { ++gone; });
  ASSERT_TRUE(stop);
  driver.Gone("Drums");
  // Another port going away does not call onGone.
  EXPECT_EQ(gone, 0);
  driver.Gone("Keys");
  driver.Gone("Keys");
  // A repeated notice for Keys calls onGone only once.
  EXPECT_EQ(gone, 1);
  (*stop)();
}

TEST_F(Ports, TheStopFunctionEndsDeliveryAndReleasesThePortAndMayBeCalledTwice) {
  auto port = FindInPort("Keys", &driver);
  ASSERT_TRUE(port);
  Received got;
  auto stop = ListenTo(*port, got.Func());
  ASSERT_TRUE(stop);
  (*stop)();
  (*stop)();
  // After stop no listener remains, the port is closed, and the second stop call changed nothing.
  EXPECT_EQ(driver.Push("Keys", {0x90, 0x3C, 0x64}), 0);
  EXPECT_TRUE(got.messages.empty());
  EXPECT_EQ(driver.OpenCount("Keys"), 0);
  EXPECT_FALSE((*port)->IsOpen());
}

TEST_F(Ports, AListenerMayStopItsOwnListenFromItsCallback) {
  auto port = FindInPort("Keys", &driver);
  ASSERT_TRUE(port);
  drivers::StopFunc stop;
  int calls = 0;
  auto r = ListenTo(*port, [&](const drivers::Received&) {
    ++calls;
    // Stopping from inside the callback ends delivery at once, so the running-status second note
    // is dropped.
    stop();
  });
  ASSERT_TRUE(r);
  stop = *r;
  driver.Push("Keys", {0x90, 0x3C, 0x64, 0x3E, 0x64});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(driver.ListenCount("Keys"), 0);
}

TEST_F(Ports, StopWaitsForADeliveryInProgressAndNothingArrivesAfterIt) {
  auto port = FindInPort("Keys", &driver);
  ASSERT_TRUE(port);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  auto stop = ListenTo(*port, [&](const drivers::Received&) {
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  ASSERT_TRUE(stop);
  std::thread pusher([&] { driver.Push("Keys", {0x90, 0x3C, 0x64, 0x3E, 0x64}); });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { (*stop)(); });
  // Stop blocks while the first delivery is still in the callback. The 100ms timeout shows it has
  // not returned.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  stopped.wait();
  pusher.join();
  // The second message of the push came while the stop was waiting: dropped.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(Ports, ListenToRefusesAMissingCallbackAndReportsOpenFailures) {
  auto port = FindInPort("Keys", &driver);
  ASSERT_TRUE(port);
  auto none = ListenTo(*port, nullptr);
  ASSERT_FALSE(none);
  // A null callback is refused before anything is listened to.
  EXPECT_EQ(none.error().Text(), "onMsg callback must not be null");

  auto drums = FindInPort("Drums", &driver);
  ASSERT_TRUE(drums);
  driver.FailOpen("Drums", "busy");
  auto refused = ListenTo(*drums, [](const drivers::Received&) {});
  ASSERT_FALSE(refused);
  // An open failure keeps the port number and name in the error text.
  EXPECT_EQ(refused.error().Text(), "can't open MIDI in port 1 (Drums): busy");
}

TEST_F(Ports, APortObjectOpensByItsNumberEvenAfterTheListChanged) {
  auto drums = FindInPort("Drums", &driver);
  ASSERT_TRUE(drums);
  // The port object for Drums keeps number 1, so it now opens whatever sits at position 1.
  driver.SetPorts({"Keys", "Pads"});  // another device now sits at position 1
  Received got;
  auto stop = ListenTo(*drums, got.Func());
  ASSERT_TRUE(stop);
  // Listening reached Pads, the port now at position 1.
  EXPECT_EQ(driver.ListenCount("Pads"), 1);
  (*stop)();
}

}  // namespace
}  // namespace midi
