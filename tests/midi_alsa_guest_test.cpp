// The native ALSA sequencer input against the kernel's own sequencer, inside
// the guest (tests/guest): snd-virmidi devices written as a USB keyboard's
// driver would, and sequencer clients of the test's own that come and go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "midi/drivers/alsa/driver.hpp"
#include "midi/port_watcher.hpp"
#include "midi/ports.hpp"
#include "seq_keys.hpp"
#include "spinners.hpp"

namespace veltro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using midi::drivers::alsaseq::Driver;
using ::testing::Contains;
using ::testing::Not;
using veltro::testing::RawKeys;
using veltro::testing::SeqKeys;
using veltro::testing::Sent;
using veltro::testing::Spinners;
using veltro::testing::VirMidiDevices;

constexpr auto kWait = 20s;  // an emulated CPU beside other work is slow

class AlsaGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VELTRO_GUEST") == nullptr) GTEST_SKIP() << "runs inside the guest (tests/guest)";
    // A desktop's kernel loads the high-resolution timer when the driver asks
    // for it; the guest's cannot load modules by itself.
    ASSERT_EQ(std::system("modprobe snd-hrtimer"), 0);
    auto d = Driver::Open("Veltro");
    ASSERT_TRUE(d) << d.error().Text();
    driver = std::move(*d);
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : midi::GetInPorts(driver.get())) out.push_back(p->String());
    return out;
  }

  std::unique_ptr<Driver> driver;
};

// What a capture hands on, per device, with waits on it.
struct Take {
  struct Got {
    Clock::time_point at;
    Clock::time_point handed;  // when the event reached the capture's handler
    Bytes bytes;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, std::vector<Got>> byDevice;
  std::vector<int64_t> lost, back;
  std::vector<std::string> added;
  std::unique_ptr<capture::MultiCapture> capture;

  Take(Driver* driver, std::shared_ptr<midi::PortWatcher> watcher = nullptr) {
    capture = capture::New(
        [this](int64_t device, const capture::Event& e) {
          const Clock::time_point handed = Clock::now();
          std::lock_guard lock(mu);
          byDevice[device].push_back(
              {capture->StartTime() + e.Timestamp, handed, Bytes(e.Message.begin(), e.Message.end())});
          cv.notify_all();
        },
        [this](int64_t device) {
          std::lock_guard lock(mu);
          lost.push_back(device);
          cv.notify_all();
        },
        capture::Options{.Driver = driver, .Watcher = std::move(watcher)});
    capture->SetPortHandlers(
        [this](int64_t device) {
          std::lock_guard lock(mu);
          back.push_back(device);
          cv.notify_all();
        },
        [this](int64_t, const std::string& name) {
          std::lock_guard lock(mu);
          added.push_back(name);
          cv.notify_all();
        });
  }
  ~Take() { capture->Stop(); }

  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return pred(); });
  }
  std::vector<Bytes> messages(int64_t device) {
    std::lock_guard lock(mu);
    std::vector<Bytes> out;
    for (const auto& g : byDevice[device]) out.push_back(g.bytes);
    return out;
  }
  std::size_t count(int64_t device) {
    std::lock_guard lock(mu);
    return byDevice[device].size();
  }
};

Bytes noteOn(int i) { return Bytes{0x90, static_cast<uint8_t>(i % 128), static_cast<uint8_t>(1 + i / 128)}; }

TEST_F(AlsaGuest, PortsAreListedByTheNamesUsersKnowWithoutOurOwnClientOrTheSystem) {
  auto keys = SeqKeys::Open("Test Keys");
  ASSERT_TRUE(keys);
  const auto listed = names();
  EXPECT_THAT(listed, Contains("Midi Through:Midi Through Port-0"));
  EXPECT_THAT(listed, Contains("Virtual Raw MIDI 0-0:VirMIDI 0-0"));
  EXPECT_THAT(listed, Contains("Test Keys:out"));
  for (const auto& n : listed) {
    EXPECT_THAT(n, Not(::testing::StartsWith("System:")));
    EXPECT_THAT(n, Not(::testing::StartsWith("Veltro:")));
  }
}

// One long-lived writer feeds a virmidi device (bytes, running status and a
// dump included) and a sequencer client at random moments while the
// machine's cores are all busy: every message arrives, and each is stamped
// within a millisecond of its sending, however late the reading thread woke.
TEST_F(AlsaGuest, ATakeKeepsEveryMessageStampedWithinAMillisecondOnABusyMachine) {
  const auto virmidi = VirMidiDevices();
  ASSERT_FALSE(virmidi.empty());
  auto raw = RawKeys::Open(virmidi[0].Device);
  ASSERT_TRUE(raw);
  auto keys = SeqKeys::Open("Test Keys");
  ASSERT_TRUE(keys);
  const std::string rawName = virmidi[0].Client + ":" + virmidi[0].Port;

  Take take(driver.get());
  take.capture->SetSysEx(true);
  ASSERT_TRUE(take.capture->StartSnapshot({rawName, "Test Keys:out"}));

  constexpr int kNotes = 150;
  Bytes dump{0xF0, 0x7D};
  for (int i = 0; i < 700; ++i) dump.push_back(static_cast<uint8_t>(i % 128));
  dump.push_back(0xF7);

  std::vector<Bytes> wantRaw, wantSeq;
  std::vector<Sent> sentRaw, sentSeq;
  {
    Spinners busy(4);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> gapUs(1000, 9000);
    for (int i = 0; i < kNotes; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));  // the player's pace
      const Bytes note = noteOn(i);
      if (i % 2 == 0) {
        // Every fourth note in running status: only its data bytes go out.
        const bool running = i % 4 == 2;
        sentRaw.push_back(raw->Write(running ? Bytes{note[1], note[2]} : note));
        wantRaw.push_back(note);
      } else {
        sentSeq.push_back(keys->Send(note));
        wantSeq.push_back(note);
      }
      if (i == kNotes / 2) {
        raw->Write(dump);
        wantRaw.push_back(dump);
        sentRaw.push_back({});  // its stamp is not judged
        // Running status does not survive a dump.
        sentRaw.push_back(raw->Write(Bytes{0x90, 0x10, 0x20}));
        wantRaw.push_back(Bytes{0x90, 0x10, 0x20});
      }
    }
    ASSERT_TRUE(take.waitFor([&] {
      return take.byDevice[0].size() >= wantRaw.size() && take.byDevice[1].size() >= wantSeq.size();
    })) << take.count(0)
        << " and " << take.count(1) << " messages arrived";
  }
  take.capture->Stop();
  EXPECT_EQ(take.messages(0), wantRaw);
  EXPECT_EQ(take.messages(1), wantSeq);
  EXPECT_EQ(driver->Overflows(), 0u);

  // The kernel took each message in within the span of its send.
  auto check = [&](int64_t device, const std::vector<Sent>& sent) {
    std::lock_guard lock(take.mu);
    const auto& got = take.byDevice[device];
    ASSERT_EQ(got.size(), sent.size());
    Clock::duration worstOutside{}, worstHanding{};
    int outside = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (sent[i].Before == Clock::time_point{}) continue;
      const Clock::duration off = got[i].at < sent[i].Before  ? sent[i].Before - got[i].at
                                  : got[i].at > sent[i].After ? got[i].at - sent[i].After
                                                              : Clock::duration::zero();
      if (off > 1ms) ++outside;
      worstOutside = std::max(worstOutside, off);
      worstHanding = std::max(worstHanding, got[i].handed - got[i].at);
    }
    std::printf(
        "device %lld: %d stamps more than 1 ms outside their send, the worst by %.3f ms; "
        "worst delay to the handler %.3f ms\n",
        static_cast<long long>(device), outside, std::chrono::duration<double, std::milli>(worstOutside).count(),
        std::chrono::duration<double, std::milli>(worstHanding).count());
    EXPECT_EQ(outside, 0) << "device " << device;
  };
  check(0, sentRaw);
  check(1, sentSeq);
}

// A keyboard that leaves is told once; one that comes back under the same
// name, as another client, is listened to again; one that appears becomes a
// device of the take. All from the sequencer's announcements, no polling.
TEST_F(AlsaGuest, ADeviceThatLeavesIsToldAndOneThatComesBackIsListenedToAgain) {
  auto watcher = midi::PortWatcher::New({.Driver = driver.get()});
  EXPECT_TRUE(watcher->Told());
  auto keys = SeqKeys::Open("Hotplug Keys");
  ASSERT_TRUE(keys);
  Take take(driver.get(), watcher);
  ASSERT_TRUE(take.capture->StartSnapshot({"Hotplug Keys:out"}));

  keys->Send(noteOn(1));
  ASSERT_TRUE(take.waitFor([&] { return take.byDevice[0].size() == 1; }));

  keys.reset();
  ASSERT_TRUE(take.waitFor([&] { return take.lost.size() == 1; }));
  EXPECT_EQ(take.lost, (std::vector<int64_t>{0}));

  keys = SeqKeys::Open("Hotplug Keys");
  ASSERT_TRUE(keys);
  ASSERT_TRUE(take.waitFor([&] { return take.back.size() == 1; }));
  keys->Send(noteOn(2));
  ASSERT_TRUE(take.waitFor([&] { return take.byDevice[0].size() == 2; }));

  auto late = SeqKeys::Open("Late Keys");
  ASSERT_TRUE(late);
  ASSERT_TRUE(take.waitFor([&] { return take.added.size() == 1; }));
  EXPECT_EQ(take.added, (std::vector<std::string>{"Late Keys:out"}));
  late->Send(noteOn(3));
  ASSERT_TRUE(take.waitFor([&] { return take.byDevice[1].size() == 1; }));

  EXPECT_EQ(take.messages(0), (std::vector<Bytes>{noteOn(1), noteOn(2)}));
  EXPECT_EQ(take.messages(1), (std::vector<Bytes>{noteOn(3)}));
  EXPECT_EQ(take.lost.size(), 1u);
  EXPECT_EQ(take.back.size(), 1u);
}

// Two identical keyboards: the second is "Twin 2" for as long as it stays,
// while the first leaves and comes back as "Twin", so a take keeps each on
// its own track.
TEST_F(AlsaGuest, TwinDevicesHaveDistinctNamesThatStayWhileTheOtherComesAndGoes) {
  auto first = SeqKeys::Open("Twin");
  auto second = SeqKeys::Open("Twin");
  ASSERT_TRUE(first && second);
  EXPECT_THAT(names(), ::testing::IsSupersetOf({"Twin:out", "Twin 2:out"}));

  auto watcher = midi::PortWatcher::New({.Driver = driver.get()});
  Take take(driver.get(), watcher);
  ASSERT_TRUE(take.capture->StartSnapshot({"Twin:out", "Twin 2:out"}));
  first->Send(noteOn(10));
  second->Send(noteOn(20));
  ASSERT_TRUE(take.waitFor([&] { return take.byDevice[0].size() == 1 && take.byDevice[1].size() == 1; }));

  first.reset();
  ASSERT_TRUE(take.waitFor([&] { return take.lost.size() == 1; }));
  EXPECT_EQ(take.lost, (std::vector<int64_t>{0}));
  EXPECT_THAT(names(), Contains("Twin 2:out"));
  EXPECT_THAT(names(), Not(Contains("Twin:out")));
  second->Send(noteOn(21));

  first = SeqKeys::Open("Twin");
  ASSERT_TRUE(first);
  ASSERT_TRUE(take.waitFor([&] { return take.back.size() == 1; }));
  EXPECT_EQ(take.back, (std::vector<int64_t>{0}));
  first->Send(noteOn(11));
  ASSERT_TRUE(take.waitFor([&] { return take.byDevice[0].size() == 2 && take.byDevice[1].size() == 2; }));
  EXPECT_EQ(take.messages(0), (std::vector<Bytes>{noteOn(10), noteOn(11)}));
  EXPECT_EQ(take.messages(1), (std::vector<Bytes>{noteOn(20), noteOn(21)}));
  EXPECT_TRUE(take.added.empty());
}

// The window's idle listen and a take's may overlap on one source: both
// hear it through one subscription, and the one that stops leaves the other
// hearing; a listen never receives what was sent before it began.
TEST_F(AlsaGuest, TwoListensOfOneSourceEachHearFromTheirOwnStart) {
  auto keys = SeqKeys::Open("Shared Keys");
  ASSERT_TRUE(keys);
  auto port = midi::FindInPort("Shared Keys:out", driver.get());
  ASSERT_TRUE(port);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> a, b;
  auto into = [&](std::vector<Bytes>& v) {
    return [&](const midi::drivers::Received& r) {
      std::lock_guard lock(mu);
      v.emplace_back(r.Msg.begin(), r.Msg.end());
      cv.notify_all();
    };
  };
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, pred);
  };
  auto stopA = midi::ListenTo(*port, into(a));
  ASSERT_TRUE(stopA);
  keys->Send(noteOn(1));
  ASSERT_TRUE(waitFor([&] { return a.size() == 1; }));
  auto again = midi::FindInPort("Shared Keys:out", driver.get());
  ASSERT_TRUE(again);
  auto stopB = midi::ListenTo(*again, into(b));
  ASSERT_TRUE(stopB);
  keys->Send(noteOn(2));
  ASSERT_TRUE(waitFor([&] { return a.size() == 2 && b.size() == 1; }));
  (*stopA)();
  keys->Send(noteOn(3));
  ASSERT_TRUE(waitFor([&] { return b.size() == 2; }));
  (*stopB)();
  std::lock_guard lock(mu);
  EXPECT_EQ(a, (std::vector<Bytes>{noteOn(1), noteOn(2)}));
  EXPECT_EQ(b, (std::vector<Bytes>{noteOn(2), noteOn(3)}));
}

}  // namespace
}  // namespace veltro
