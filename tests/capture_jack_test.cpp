// The capture on real ports: a private JACK server, virtual sender ports made
// with RtMidiOut, and the RtMidi driver on its JACK backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "jack_server.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "midi/ports.hpp"

namespace veltro::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using veltro::testing::JackServer;
using veltro::testing::MidiSender;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Event {
  int64_t device;
  std::chrono::nanoseconds at;
  Bytes bytes;
};

struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<std::pair<int64_t, Clock::time_point>> lost;

  EventHandler OnEvent() {
    return [this](int64_t d, const veltro::capture::Event& ev) {
      const std::chrono::nanoseconds at = ev.Timestamp;
      const midi::Message& m = ev.Message;
      std::lock_guard lock(mu);
      events.push_back({d, at, Bytes(m.begin(), m.end())});
      cv.notify_all();
    };
  }
  DisconnectHandler OnDisconnect() {
    return [this](int64_t d) {
      std::lock_guard lock(mu);
      lost.emplace_back(d, Clock::now());
      cv.notify_all();
    };
  }
  // Generous: the machine running the tests may be busy.
  bool WaitFor(std::function<bool()> done, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, done);
  }
  std::vector<Bytes> Of(int64_t device) {
    std::lock_guard lock(mu);
    std::vector<Bytes> out;
    for (const Event& e : events) {
      if (e.device == device) out.push_back(e.bytes);
    }
    return out;
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return events.size();
  }
  void Clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
  std::vector<int64_t> Lost() {
    std::lock_guard lock(mu);
    std::vector<int64_t> out;
    for (const auto& l : lost) out.push_back(l.first);
    return out;
  }
};

class CaptureOnJack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = JackServer::Start().release();
    driver_ = new midi::drivers::rtmididrv::Driver(midi::drivers::rtmididrv::Api::Jack);
  }
  static void TearDownTestSuite() {
    delete driver_;
    delete server_;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "no JACK server"; }

  std::unique_ptr<MidiSender> sender(const std::string& client) {
    auto s = MidiSender::Open(client, "out");
    EXPECT_NE(s, nullptr);
    return s;
  }
  std::unique_ptr<MultiCapture> newCapture(Sink& sink, std::chrono::milliseconds poll = 500ms) {
    return New(sink.OnEvent(), sink.OnDisconnect(), Options{poll, driver_});
  }
  // Sends a probe until it arrives, so that what follows meets an established
  // connection; then forgets it.
  static void prime(Sink& sink, MidiSender& s, int64_t device) {
    const auto arrived = [&] {
      for (const Event& e : sink.events) {
        if (e.device == device) return true;
      }
      return false;
    };
    for (int tries = 0; tries < 400; ++tries) {
      s.Send({0xB0, 0x77, 0x00});
      if (sink.WaitFor(arrived, std::chrono::seconds(0))) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(50ms);
    sink.Clear();
  }

  static inline JackServer* server_ = nullptr;
  static inline midi::drivers::rtmididrv::Driver* driver_ = nullptr;
};

TEST_F(CaptureOnJack, ListsTheSenderPortsByTheirJackNames) {
  auto keys = sender("keys");
  auto pads = sender("pads");
  EXPECT_THAT(ListInPorts(driver_), UnorderedElementsAre("keys:out", "pads:out"));
  auto ports = midi::GetInPorts(driver_);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0]->Number(), 0);
  EXPECT_EQ(ports[1]->Number(), 1);

  // RtMidi's default backend: where the first one (ALSA) cannot start, as on
  // a machine without an ALSA sequencer, the fallback reaches JACK.
  if (access("/dev/snd/seq", F_OK) != 0) {
    midi::drivers::rtmididrv::Driver byDefault(midi::drivers::rtmididrv::Api::Default);
    EXPECT_THAT(ListInPorts(&byDefault), UnorderedElementsAre("keys:out", "pads:out"));
  }

  pads->Close();
  EXPECT_THAT(ListInPorts(driver_), ElementsAre("keys:out"));
}

TEST_F(CaptureOnJack, AnExactNameIsPreferredOverAnEarlierPortContainingIt) {
  auto xpad = sender("xpad");  // "xpad:out" contains "pad:out" and comes first
  auto pad = sender("pad");
  Sink sink;
  auto capture = newCapture(sink);
  ASSERT_TRUE(capture->StartSnapshot({"pad:out"}));
  prime(sink, *pad, 0);
  xpad->Send({0x90, 0x01, 0x01});
  pad->Send({0x90, 0x02, 0x02});
  ASSERT_TRUE(sink.WaitFor([&] { return !sink.events.empty(); }));
  std::this_thread::sleep_for(200ms);
  capture->Stop();
  EXPECT_THAT(sink.Of(0), ElementsAre(Bytes{0x90, 0x02, 0x02}));
}

TEST_F(CaptureOnJack, EveryDeliveredKindArrivesIntactAndTheDroppedKindsDoNot) {
  auto keys = sender("kinds");
  Sink sink;
  auto capture = newCapture(sink);
  ASSERT_TRUE(capture->StartSnapshot({"kinds:out"}));
  prime(sink, *keys, 0);

  const std::vector<Bytes> sent = {
      {0x80, 0x3C, 0x40},
      {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},  // sysex: dropped
      {0x91, 0x3C, 0x64},
      {0x92, 0x3D, 0x00},
      {0xF8},  // timing clock: dropped
      {0xA3, 0x3C, 0x10},
      {0xB4, 0x07, 0x64},
      {0xFE},  // active sensing: dropped
      {0xC5, 0x05},
      {0xD6, 0x20},
      {0xF1, 0x21},  // time code quarter frame: dropped
      {0xE7, 0x00, 0x40},
      {0xEF, 0x7F, 0x7F},
      {0xF4, 0x01},  // undefined: dropped
      {0xF2, 0x10, 0x20},
      {0xF3, 0x05},
      {0xF6},
      {0xFA},
      {0xFB},
      {0xFC},
      {0xF9},
      {0xFD},
      {0xFF},
      {0x9A, 0x24, 0x7F, 0x26, 0x7F},  // running status within one event
      {0xBF, 0x7B, 0x00},
  };
  const std::vector<Bytes> expected = {
      {0x80, 0x3C, 0x40}, {0x91, 0x3C, 0x64}, {0x92, 0x3D, 0x00}, {0xA3, 0x3C, 0x10}, {0xB4, 0x07, 0x64},
      {0xC5, 0x05},       {0xD6, 0x20},       {0xE7, 0x00, 0x40}, {0xEF, 0x7F, 0x7F}, {0xF2, 0x10, 0x20},
      {0xF3, 0x05},       {0xF6},             {0xFA},             {0xFB},             {0xFC},
      {0xF9},             {0xFD},             {0xFF},             {0x9A, 0x24, 0x7F}, {0x9A, 0x26, 0x7F},
      {0xBF, 0x7B, 0x00},
  };
  for (const Bytes& m : sent) {
    ASSERT_TRUE(keys->Send(m));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(sink.WaitFor([&] { return sink.events.size() >= expected.size(); }))
      << "got " << sink.Count() << " of " << expected.size();
  std::this_thread::sleep_for(200ms);
  capture->Stop();
  EXPECT_THAT(sink.Of(0), ElementsAreArray(expected));
}

TEST_F(CaptureOnJack, StampsOfEachPortNeverGoBackwards) {
  auto a = sender("seq-a");
  auto b = sender("seq-b");
  Sink sink;
  auto capture = newCapture(sink);
  const auto start = Clock::now();
  ASSERT_TRUE(capture->StartSnapshot({"seq-a:out", "seq-b:out"}));
  prime(sink, *a, 0);
  prime(sink, *b, 1);

  constexpr int kCount = 300;
  auto run = [](MidiSender& s, uint8_t channel) {
    for (int i = 0; i < kCount; ++i) {
      s.Send({static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(i % 128), static_cast<uint8_t>(i / 128 + 1)});
      if (i % 3 == 0) std::this_thread::sleep_for(1ms);
    }
  };
  std::thread ta(run, std::ref(*a), 0);
  std::thread tb(run, std::ref(*b), 1);
  ta.join();
  tb.join();
  ASSERT_TRUE(sink.WaitFor([&] { return sink.events.size() >= 2 * kCount; })) << "got " << sink.Count();
  const auto elapsed = Clock::now() - start;
  capture->Stop();

  std::lock_guard lock(sink.mu);
  std::map<int64_t, std::vector<Bytes>> got;
  std::map<int64_t, std::chrono::nanoseconds> last;
  for (const Event& e : sink.events) {
    EXPECT_GE(e.at, last[e.device]) << "device " << e.device;
    EXPECT_LE(e.at, elapsed);
    last[e.device] = e.at;
    got[e.device].push_back(e.bytes);
  }
  for (uint8_t ch = 0; ch < 2; ++ch) {
    std::vector<Bytes> want;
    for (int i = 0; i < kCount; ++i) {
      want.push_back({static_cast<uint8_t>(0x90 | ch), static_cast<uint8_t>(i % 128), static_cast<uint8_t>(i / 128 + 1)});
    }
    EXPECT_EQ(got[ch], want) << "device " << int(ch);
  }
}

TEST_F(CaptureOnJack, TwoTakesInARowOnTheSamePorts) {
  auto a = sender("take-a");
  auto b = sender("take-b");
  Sink sink;
  auto capture = newCapture(sink);
  for (int take = 0; take < 2; ++take) {
    SCOPED_TRACE("take " + std::to_string(take));
    const auto start = Clock::now();
    ASSERT_TRUE(capture->StartSnapshot({"take-b:out", "take-a:out"}));
    prime(sink, *a, 1);
    prime(sink, *b, 0);
    a->Send({0x90, 0x3C, static_cast<uint8_t>(0x10 + take)});
    b->Send({0x99, 0x24, static_cast<uint8_t>(0x20 + take)});
    ASSERT_TRUE(sink.WaitFor([&] { return sink.events.size() >= 2; }));
    const auto sinceStart = Clock::now() - start;
    capture->Stop();
    EXPECT_THAT(sink.Of(1), ElementsAre(Bytes{0x90, 0x3C, static_cast<uint8_t>(0x10 + take)}));
    EXPECT_THAT(sink.Of(0), ElementsAre(Bytes{0x99, 0x24, static_cast<uint8_t>(0x20 + take)}));
    {
      std::lock_guard lock(sink.mu);
      for (const Event& e : sink.events) EXPECT_LE(e.at, sinceStart);  // this take's own time base
    }
    sink.Clear();
    // After the stop nothing arrives any more.
    a->Send({0x90, 0x3C, 0x7F});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.Count(), 0u);
  }
  EXPECT_THAT(sink.Lost(), IsEmpty());
}

TEST_F(CaptureOnJack, ASenderClosedMidTakeIsReportedOnceAndItsEarlierMessagesAreKept) {
  auto a = sender("live-a");
  auto b = sender("live-b");
  Sink sink;
  auto capture = newCapture(sink);
  ASSERT_TRUE(capture->StartSnapshot({"live-a:out", "live-b:out"}));
  prime(sink, *a, 0);
  prime(sink, *b, 1);
  a->Send({0x90, 0x3C, 0x64});
  b->Send({0x90, 0x40, 0x64});
  b->Send({0x80, 0x40, 0x00});
  ASSERT_TRUE(sink.WaitFor([&] { return sink.events.size() >= 3; }));

  const auto closed = Clock::now();
  b->Close();
  ASSERT_TRUE(sink.WaitFor([&] { return !sink.lost.empty(); }));
  const auto reportedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(sink.lost[0].second - closed);
  std::printf("lost sender reported %lld ms after it closed (poll period 500 ms)\n",
              static_cast<long long>(reportedAfter.count()));
  EXPECT_LT(reportedAfter, 5s);  // about one poll period; generous for a busy machine

  a->Send({0x80, 0x3C, 0x00});  // the remaining port goes on
  ASSERT_TRUE(sink.WaitFor([&] { return sink.events.size() >= 4; }));
  std::this_thread::sleep_for(1600ms);  // three more poll periods
  capture->Stop();
  EXPECT_THAT(sink.Lost(), ElementsAre(1));
  EXPECT_THAT(sink.Of(0), ElementsAre(Bytes{0x90, 0x3C, 0x64}, Bytes{0x80, 0x3C, 0x00}));
  EXPECT_THAT(sink.Of(1), ElementsAre(Bytes{0x90, 0x40, 0x64}, Bytes{0x80, 0x40, 0x00}));
}

TEST_F(CaptureOnJack, APortMissingAtTheStartFailsTheStrictStartAndIsReportedByTheTolerantOne) {
  auto a = sender("here");
  Sink sink;
  auto capture = newCapture(sink);
  auto strict = capture->StartSnapshot({"here:out", "absent:out"});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(), "find port \"absent:out\": can't find MIDI input port absent:out");

  ASSERT_TRUE(capture->StartAvailable({"absent:out", "here:out"}));
  EXPECT_THAT(sink.Lost(), ElementsAre(0));
  prime(sink, *a, 1);
  a->Send({0xC0, 0x11});
  ASSERT_TRUE(sink.WaitFor([&] { return !sink.events.empty(); }));
  capture->Stop();
  EXPECT_THAT(sink.Of(1), ElementsAre(Bytes{0xC0, 0x11}));
}

}  // namespace
}  // namespace veltro::capture
