/*
 * Tests MultiCapture over the fake driver: device numbers by list position, timestamps from the
 * start, Stop, the all-or-nothing and the tolerant start, loss and return reports from the port
 * watcher, ports that appear, and handlers that call back into the capture. A Sink records events,
 * losses and notices under one mutex and condition variable, so a test can wait for handler calls
 * made on other threads. The fixture builds a capture polling every 20ms over three ports. Where
 * nothing is to be reported, tests wait for two more enumerations so that one whole listing made
 * after the change has reached the capture.
 */
#include "capture/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.hpp"
#include "midi/drivers/fake_driver.hpp"

namespace veltro::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The test's own record, hiding capture::Event in this namespace: only the device, stamp and
// message that assertions compare.
struct Event {
  int64_t device;
  std::chrono::nanoseconds at;
  midi::Message message;
};

// Collects what the capture hands out, from any thread.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<int64_t> lost;

  // Records under mu on whatever thread the capture calls from and wakes every waiter; the
  // returned handler points at this Sink, so the Sink must outlive the capture holding it.
  EventHandler OnEvent() {
    return [this](int64_t d, const veltro::capture::Event& ev) {
      const std::chrono::nanoseconds at = ev.Timestamp;
      const midi::Message& m = ev.Message;
      std::lock_guard lock(mu);
      events.push_back({d, at, m});
      cv.notify_all();
    };
  }
  DisconnectHandler OnDisconnect() {
    return [this](int64_t d) {
      std::lock_guard lock(mu);
      lost.push_back(d);
      cv.notify_all();
    };
  }
  std::vector<std::pair<int64_t, midi::Message>> Messages() {
    std::lock_guard lock(mu);
    std::vector<std::pair<int64_t, midi::Message>> out;
    for (const Event& e : events) out.emplace_back(e.device, e.message);
    return out;
  }
  std::vector<int64_t> Lost() {
    std::lock_guard lock(mu);
    return lost;
  }
  // Returns false when fewer than n losses arrived within limit, which tests turn into an
  // assertion failure instead of a hang.
  bool WaitLost(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return lost.size() >= n; });
  }

  // The port watcher's notices, as lines: "lost 1", "back 1", "new 2 Pads".
  std::vector<std::string> notices;
  // Returns go in as "back N" and new ports as "new N name"; losses stay in lost, so the two lists
  // can be checked apart.
  void SetPortHandlers(MultiCapture& capture) {
    capture.SetPortHandlers(
        [this](int64_t d) { notice("back " + std::to_string(d)); },
        [this](int64_t d, const std::string& name) { notice("new " + std::to_string(d) + " " + name); });
  }
  void notice(std::string line) {
    std::lock_guard lock(mu);
    notices.push_back(std::move(line));
    cv.notify_all();
  }
  bool WaitNotices(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return notices.size() >= n; });
  }
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu);
    return notices;
  }
};

struct Capture : ::testing::Test {
  midi::drivers::fake::Driver driver;
  Sink sink;
  std::unique_ptr<MultiCapture> capture;

  // Assigning replaces any capture already built, which is then destroyed along with its listens.
  void make(std::chrono::milliseconds poll = 20ms) {
    capture = New(sink.OnEvent(), sink.OnDisconnect(), Options{poll, &driver});
  }
  void SetUp() override {
    driver.SetPorts({"Keys", "Drums", "Pads"});
    make();
  }
  // Destroys the capture explicitly, before the sink and driver its handlers and listens refer to.
  void TearDown() override { capture.reset(); }
  // Waits until the named port is listened to.
  bool waitListening(const std::string& port) { return driver.WaitListening(port); }
  // Waits until the ports have been listed twice more: one whole listing
  // made after the call has then reached the capture, and whatever it would
  // report has been reported.
  bool waitTwoListings() { return driver.WaitEnumerations(driver.EnumerationCount() + 2); }
  // Counts opens as well as listens, so a port left open by a probe or an undone start also counts
  // as open.
  bool nothingOpen() {
    for (const auto& p : {"Keys", "Drums", "Pads"}) {
      if (driver.OpenCount(p) != 0 || driver.ListenCount(p) != 0) return false;
    }
    return true;
  }
};

// Turns success into "no error" so an unexpected success shows as a readable mismatch of texts.
std::string errorText(const Status& s) { return s ? "no error" : s.error().Text(); }

TEST_F(Capture, ListInPortsNamesThePortsInTheSystemsOrder) {
  EXPECT_THAT(ListInPorts(&driver), ElementsAre("Keys", "Drums", "Pads"));
  driver.FailEnumeration("gone");
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(ListInPorts(&driver), IsEmpty());
  // WithoutLogTimes strips the stamp that starts each log line, leaving the message to compare
  // exactly.
  EXPECT_EQ(veltro::testing::WithoutLogTimes(::testing::internal::GetCapturedStderr()),
            "can't get midi in ports: gone\n");
}

TEST_F(Capture, TagsEachMessageWithItsPortsPositionInTheList) {
  // Pads is device 0 and Keys device 1: the order of this list, not the driver's.
  ASSERT_TRUE(capture->StartSnapshot({"Pads", "Keys"}));
  driver.Push("Keys", {0x90, 0x3C, 0x64});
  driver.Push("Pads", {0x99, 0x24, 0x7F});
  driver.Push("Drums", {0x99, 0x26, 0x7F});  // not in the take
  // The expectation shows this two-byte message handed on with the 0x90 status of the previous
  // Keys message, as running status.
  driver.Push("Keys", {0x3E, 0x64});
  capture->Stop();
  EXPECT_THAT(sink.Messages(), ElementsAre(std::pair<int64_t, midi::Message>{1, {0x90, 0x3C, 0x64}},
                                           std::pair<int64_t, midi::Message>{0, {0x99, 0x24, 0x7F}},
                                           std::pair<int64_t, midi::Message>{1, {0x90, 0x3E, 0x64}}));
}

TEST_F(Capture, StampsGrowWithRealTimeFromTheStart) {
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture->StartSnapshot({"Keys"}));
  driver.Push("Keys", {0xFA});
  std::this_thread::sleep_for(30ms);
  driver.Push("Keys", {0xFC});
  const auto elapsed = std::chrono::steady_clock::now() - before;
  capture->Stop();
  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.events.size(), 2u);
  // The first push comes after the start, so its stamp is not negative; the second is at most the
  // time since before, which precedes the start.
  EXPECT_GE(sink.events[0].at, 0ns);
  EXPECT_GE(sink.events[1].at - sink.events[0].at, 30ms);
  EXPECT_LE(sink.events[1].at, elapsed);
}

TEST_F(Capture, StopEndsDeliveryReleasesThePortsAndMayBeRepeated) {
  capture->Stop();  // not started: nothing happens
  ASSERT_TRUE(capture->StartSnapshot({"Keys", "Drums"}));
  EXPECT_EQ(driver.ListenCount("Keys"), 1);
  capture->Stop();
  capture->Stop();
  // Push returns how many listens received the message: none once stopped.
  EXPECT_EQ(driver.Push("Keys", {0x90, 0x3C, 0x64}), 0);
  EXPECT_THAT(sink.Messages(), IsEmpty());
  EXPECT_TRUE(nothingOpen());
}

// An empty list starts without error and, having no devices, gives the listings nothing to report.
TEST_F(Capture, AnEmptyListStartsAndReportsNothing) {
  ASSERT_TRUE(capture->StartSnapshot({}));
  ASSERT_TRUE(waitTwoListings());
  capture->Stop();
  EXPECT_THAT(sink.Lost(), IsEmpty());
}

TEST_F(Capture, ASecondStartWhileRunningIsRefusedAndChangesNothing) {
  ASSERT_TRUE(capture->StartSnapshot({"Keys"}));
  EXPECT_EQ(errorText(capture->StartSnapshot({"Drums"})), "capture already running");
  EXPECT_EQ(errorText(capture->StartAvailable({"Drums"})), "capture already running");
  driver.Push("Keys", {0xC0, 0x05});
  // The refused start opened nothing, and the running take still delivers from Keys as device 0.
  EXPECT_EQ(driver.ListenCount("Drums"), 0);
  EXPECT_THAT(sink.Messages(), ElementsAre(std::pair<int64_t, midi::Message>{0, {0xC0, 0x05}}));
}

TEST_F(Capture, AFailedThirdPortUndoesTheFirstTwoAndALaterStartWorks) {
  driver.SetPorts({"Keys", "Drums"});
  EXPECT_EQ(errorText(capture->StartSnapshot({"Keys", "Drums", "Pads"})),
            "find port \"Pads\": can't find MIDI input port Pads");
  // Keys and Drums, opened before Pads was found missing, are released again.
  EXPECT_TRUE(nothingOpen());
  EXPECT_EQ(driver.Push("Keys", {0xFA}), 0);

  driver.AddPort("Pads");
  // The failed start left the capture unstarted, so this one proceeds; Pads is device 2 by its
  // position.
  ASSERT_TRUE(capture->StartSnapshot({"Keys", "Drums", "Pads"}));
  driver.Push("Pads", {0xFA});
  EXPECT_THAT(sink.Messages(), ElementsAre(std::pair<int64_t, midi::Message>{2, {0xFA}}));
}

TEST_F(Capture, APortThatCannotBeListenedToUndoesTheStart) {
  // FindInPort's probe opens Drums; the open for listening is refused.
  int drumsOpens = 0;
  driver.SetOpenHook([&](const std::string& port) {
    if (port == "Drums" && ++drumsOpens == 2) driver.FailOpen("Drums", "device busy");
  });
  EXPECT_EQ(errorText(capture->StartSnapshot({"Keys", "Drums"})),
            "listen on \"Drums\": can't open MIDI in port 1 (Drums): device busy");
  EXPECT_TRUE(nothingOpen());
}

TEST_F(Capture, PortNamesInErrorsAreQuoted) {
  const std::string name = "a\"b\\c\x01\xC3\xA9";
  // Quote, backslash and the control byte are escaped in the quoted name, the non-ASCII bytes are
  // left as they are, and the driver's own text carries the raw name.
  EXPECT_EQ(errorText(capture->StartSnapshot({name})),
            "find port \"a\\\"b\\\\c\\x01\xC3\xA9\": can't find MIDI input port " + name);
}

TEST_F(Capture, ALostPortIsReportedOnceEvenWhenItComesBack) {
  ASSERT_TRUE(capture->StartSnapshot({"Keys", "Drums"}));
  driver.Push("Drums", {0x99, 0x24, 0x64});
  driver.RemovePort("Drums");
  ASSERT_TRUE(sink.WaitLost(1));
  driver.AddPort("Drums");
  driver.RemovePort("Drums");
  ASSERT_TRUE(waitTwoListings());
  EXPECT_THAT(sink.Lost(), ElementsAre(1));
  // Losing Drums leaves Keys listened to.
  driver.Push("Keys", {0x90, 0x3C, 0x64});  // the others go on
  EXPECT_THAT(sink.Messages(), ElementsAre(std::pair<int64_t, midi::Message>{1, {0x99, 0x24, 0x64}},
                                           std::pair<int64_t, midi::Message>{0, {0x90, 0x3C, 0x64}}));
}

TEST_F(Capture, ALostPortThatComesBackAndAPortThatAppearsAreListenedToAsTheirOwnDevices) {
  sink.SetPortHandlers(*capture);
  driver.SetPorts({"Keys", "Drums"});
  ASSERT_TRUE(capture->StartSnapshot({"Keys", "Drums"}));
  driver.Push("Drums", {0x99, 0x24, 0x64});
  driver.RemovePort("Drums");
  ASSERT_TRUE(sink.WaitLost(1));
  // Drums is back while the take runs: it is listened to again as device 1 and reported through
  // the back handler.
  driver.AddPort("Drums");
  ASSERT_TRUE(sink.WaitNotices(1));
  driver.Push("Drums", {0x89, 0x24, 0x40});
  driver.AddPort("Pads");
  ASSERT_TRUE(sink.WaitNotices(2));
  ASSERT_TRUE(waitListening("Pads"));
  driver.Push("Pads", {0x92, 0x30, 0x50});
  // A second absence after a return counts anew, so device 1 is reported lost twice in all.
  driver.RemovePort("Drums");  // lost once more: told again
  ASSERT_TRUE(sink.WaitLost(2));
  capture->Stop();

  EXPECT_THAT(sink.Lost(), ElementsAre(1, 1));
  EXPECT_THAT(sink.Notices(), ElementsAre("back 1", "new 2 Pads"));
  EXPECT_THAT(sink.Messages(), ElementsAre(std::pair<int64_t, midi::Message>{1, {0x99, 0x24, 0x64}},
                                           std::pair<int64_t, midi::Message>{1, {0x89, 0x24, 0x40}},
                                           std::pair<int64_t, midi::Message>{2, {0x92, 0x30, 0x50}}));
}

TEST_F(Capture, PortsPresentAtTheStartButLeftOutOfTheTakeAreNotAdded) {
  sink.SetPortHandlers(*capture);
  ASSERT_TRUE(capture->StartSnapshot({"Keys"}));
  // Drums and Pads went into the take's known ports at the start's own listing, so only Organ,
  // appearing afterwards, is announced, as device 1 after Keys.
  driver.AddPort("Organ");
  ASSERT_TRUE(sink.WaitNotices(1));
  capture->Stop();
  EXPECT_THAT(sink.Notices(), ElementsAre("new 1 Organ"));
}

TEST_F(Capture, AFailedEnumerationReportsEveryDeviceNotYetReported) {
  ASSERT_TRUE(capture->StartSnapshot({"Keys", "Drums"}));
  driver.RemovePort("Drums");
  ASSERT_TRUE(sink.WaitLost(1));
  ::testing::internal::CaptureStderr();
  // A failed enumeration gives an empty listing, so Keys counts as gone too; Drums, already
  // reported, is not reported again, hence 1 then 0.
  driver.FailEnumeration("service gone");
  ASSERT_TRUE(sink.WaitLost(2));
  capture->Stop();
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(sink.Lost(), ElementsAre(1, 0));
}

TEST_F(Capture, TheFirstCheckComesOnePollPeriodAfterTheStart) {
  make(400ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture->StartSnapshot({"Keys"}));
  driver.RemovePort("Keys");
  ASSERT_TRUE(sink.WaitLost(1));
  // With a 400ms poll the removal cannot be noticed before a whole period has passed since the
  // start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(Capture, EachTakeHasItsOwnTimeBaseAndLostSet) {
  ASSERT_TRUE(capture->StartSnapshot({"Keys", "Drums"}));
  driver.RemovePort("Drums");
  ASSERT_TRUE(sink.WaitLost(1));
  capture->Stop();

  driver.AddPort("Drums");
  driver.RemovePort("Keys");
  ::testing::internal::CaptureStderr();
  const auto secondStart = std::chrono::steady_clock::now();
  // Each start clears the lost set and renumbers by its list: Keys is now device 1, and Drums,
  // lost in the first take, counts as present.
  ASSERT_TRUE(capture->StartAvailable({"Drums", "Keys"}));  // Keys is gone: reported right away as device 1
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(sink.Lost(), ElementsAre(1, 1));
  driver.Push("Drums", {0xFB});
  const auto sincePush = std::chrono::steady_clock::now() - secondStart;
  ASSERT_TRUE(waitTwoListings());  // Drums, reported in the last take, is present and not reported again
  capture->Stop();
  EXPECT_THAT(sink.Lost(), ElementsAre(1, 1));
  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].device, 0);
  // The stamp is counted from the second start's time base, which began no earlier than
  // secondStart.
  EXPECT_LE(sink.events[0].at, sincePush);  // counted from this take's start, not the first's
}

TEST_F(Capture, NothingIsReportedAfterStopForTheStoppedTake) {
  ASSERT_TRUE(capture->StartSnapshot({"Keys"}));
  capture->Stop();
  // Removed after Stop: listings for the stopped take are ignored, and the new take does not list
  // Keys.
  driver.RemovePort("Keys");
  ASSERT_TRUE(capture->StartSnapshot({"Drums"}));
  ASSERT_TRUE(waitTwoListings());
  EXPECT_THAT(sink.Lost(), IsEmpty());
}

TEST_F(Capture, TheTolerantStartListensOnWhatItCanAndReportsTheRestAtOnce) {
  // The fake driver refuses every open of Pads, including the probe made while finding it, which
  // is why its error below says "find port".
  driver.FailOpen("Pads", "device busy");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(capture->StartAvailable({"Keys", "Gone", "Pads", "Drums"}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Both failures are reported through the disconnect handler on this thread before StartAvailable
  // returns.
  EXPECT_THAT(sink.Lost(), ElementsAre(1, 2));  // before the start returned
  EXPECT_THAT(log, ::testing::HasSubstr(" find port \"Gone\": can't find MIDI input port Gone\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(" find port \"Pads\": can't open MIDI in port 2 (Pads): device busy\n"));

  driver.Push("Drums", {0xB0, 0x40, 0x7F});
  driver.Push("Keys", {0x80, 0x3C, 0x00});
  ASSERT_TRUE(waitTwoListings());
  // Devices reported at the start are already in the lost set, so the listings do not report them
  // again.
  EXPECT_THAT(sink.Lost(), ElementsAre(1, 2));  // the poller does not report them again
  // Drums keeps its list position 3 although the two ports before it failed.
  EXPECT_THAT(sink.Messages(), ElementsAre(std::pair<int64_t, midi::Message>{3, {0xB0, 0x40, 0x7F}},
                                           std::pair<int64_t, midi::Message>{0, {0x80, 0x3C, 0x00}}));
}

TEST_F(Capture, TheTolerantStartFailsOnlyWhenNoPortOpensAndStillCountsAsStarted) {
  ::testing::internal::CaptureStderr();
  // With no port opened, the texts of all failures are joined by "; " and returned as the error.
  EXPECT_EQ(errorText(capture->StartAvailable({"X", "Y"})),
            "find port \"X\": can't find MIDI input port X; find port \"Y\": can't find MIDI input port Y");
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(sink.Lost(), ElementsAre(0, 1));
  // The capture is started despite the error, so another start is refused until Stop.
  EXPECT_EQ(errorText(capture->StartAvailable({"Keys"})), "capture already running");
  capture->Stop();
  EXPECT_TRUE(capture->StartAvailable({}));
}

TEST_F(Capture, HandlersRunWithoutTheCapturesLock) {
  // Each handler calls back into the capture; with its mutex held they would
  // deadlock.
  std::unique_ptr<MultiCapture> self;
  std::vector<std::string> seenInHandler;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  self =
      New([&](int64_t, const veltro::capture::Event&) { seenInHandler.push_back(errorText(self->StartSnapshot({}))); },
          [&](int64_t) {
            // Stop from the disconnect handler, on the watcher's thread, must neither deadlock nor
            // wait for the listing being handled.
            self->Stop();
            std::lock_guard lock(mu);
            stopped = true;
            cv.notify_all();
          },
          Options{20ms, &driver});
  ASSERT_TRUE(self->StartSnapshot({"Keys", "Drums"}));
  driver.Push("Keys", {0xFA});
  // Checked right after Push with no wait, as other tests check Messages.
  EXPECT_THAT(seenInHandler, ElementsAre("capture already running"));
  driver.RemovePort("Drums");
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return stopped; }));
  lock.unlock();
  EXPECT_EQ(driver.ListenCount("Keys"), 0);
  // The destructor waits, through the handling mutex, for any listing a handler's Stop left still
  // being handled.
  self.reset();
}

// A player plays the moment the port is announced, and the driver delivers
// a message the moment the listen opens: both are kept, after the
// announcement, in the order they came.
TEST_F(Capture, APortThatAppearsIsAnnouncedOnceListenedToAndWhatCameMeanwhileFollowsTheAnnouncementInOrder) {
  driver.SetPorts({"Keys"});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto note = [&](std::string line) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(line));
    cv.notify_all();
  };
  // Pushes as soon as the Pads listen opens, before the announcement: the capture's hold must keep
  // this message back.
  driver.SetListenHook([&](const std::string& port) {
    if (port == "Pads") driver.Push("Pads", {0x90, 60, 100});
  });
  capture = New(
      [&](int64_t d, const veltro::capture::Event& e) {
        note("message " + std::to_string(d) + " note " + std::to_string(e.Message.Bytes()[1]));
      },
      nullptr, Options{20ms, &driver});
  capture->SetPortHandlers(nullptr, [&](int64_t d, const std::string& name) {
    note("new " + std::to_string(d) + " " + name);
    // Pushed during the announcement, while the hold is still holding, so it is handed on after 60
    // and after the "new" line.
    driver.Push("Pads", {0x90, 62, 100});
  });
  ASSERT_TRUE(capture->StartSnapshot({"Keys"}));
  driver.AddPort("Pads");
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return seen.size() >= 3; });
  }
  capture->Stop();
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, ElementsAre("new 1 Pads", "message 1 note 60", "message 1 note 62"));
}

// The held messages of a new port are dropped, not handed on, once the take
// has stopped while it was being announced.
TEST_F(Capture, NothingHeldForANewPortIsHandedOnWhenTheTakeStopsDuringItsAnnouncement) {
  driver.SetPorts({"Keys"});
  driver.SetListenHook([&](const std::string& port) {
    if (port == "Pads") driver.Push("Pads", {0x90, 60, 100});
  });
  std::promise<void> announced;
  capture->SetPortHandlers(nullptr, [&](int64_t, const std::string&) {
    // Stop runs the new device's stop function, which closes its hold, so the note pushed when the
    // listen opened is dropped rather than released.
    capture->Stop();
    announced.set_value();
  });
  ASSERT_TRUE(capture->StartSnapshot({"Keys"}));
  driver.AddPort("Pads");
  ASSERT_EQ(announced.get_future().wait_for(10s), std::future_status::ready);
  // Resetting waits on the handling mutex, so the rest of the listing, including the release that
  // must hand on nothing, has finished before the checks.
  capture.reset();  // waits for the rest of the announcement
  EXPECT_EQ(driver.ListenCount("Pads"), 0);
  EXPECT_THAT(sink.Messages(), IsEmpty());
}

}  // namespace
}  // namespace veltro::capture
