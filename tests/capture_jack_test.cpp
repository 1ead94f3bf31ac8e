// The capture on real ports: a private JACK server, virtual sender ports, and
// the RtMidi driver on its JACK backend. What a take recorded is judged
// against a witness client of the test's own listening to the same senders:
// on a busy machine the server drops cycles, and a client kept from one loses
// its events, so a take that differs is taken again only when the witness saw
// an xrun.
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
#include "midi_witness.hpp"

namespace veltro::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using veltro::testing::BytesOf;
using veltro::testing::Differs;
using veltro::testing::JackServer;
using veltro::testing::Judged;
using veltro::testing::MidiSender;
using veltro::testing::MidiWitness;
using veltro::testing::TakeUntilSteady;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// One received message: the device is the position of its port in the list passed to the start, at
// is the capture's timestamp, and bytes is a copy of the message.
struct Event {
  int64_t device;
  std::chrono::nanoseconds at;
  Bytes bytes;
};

// Collects what the capture's handlers deliver from the capture's own threads. Every field is
// guarded by mu, and cv is notified on each arrival or loss so that WaitFor rechecks its
// predicate.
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
      // Records when the loss was reported, so a test can measure the delay after closing a
      // sender.
      lost.emplace_back(d, Clock::now());
      cv.notify_all();
    };
  }
  // Generous: the machine running the tests may be busy.
  bool WaitFor(std::function<bool()> done, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    // The predicate runs with mu held, so predicates may read events and lost directly. The result
    // is the predicate's last value, false on timeout.
    return cv.wait_for(lock, limit, done);
  }
  // The messages of one device in arrival order.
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
    // The server and driver are shared by every test of the suite. They are released from their
    // owners so they live until TearDownTestSuite, where the driver is deleted before the server.
    server_ = JackServer::Start().release();
    driver_ = new midi::drivers::rtmididrv::Driver(midi::drivers::rtmididrv::Api::Jack);
  }
  static void TearDownTestSuite() {
    delete driver_;
    delete server_;
  }
  // If the server failed to start, each test stops here.
  void SetUp() override { ASSERT_NE(server_, nullptr) << "no JACK server"; }

  std::unique_ptr<MidiSender> sender(const std::string& client) {
    auto s = MidiSender::Open(client, "out");
    // EXPECT rather than ASSERT, since this helper returns a value; callers get the null back.
    EXPECT_NE(s, nullptr);
    return s;
  }
  std::unique_ptr<MultiCapture> newCapture(Sink& sink, std::chrono::milliseconds poll = 500ms) {
    // The poll period sets how soon a lost port is noticed.
    return New(sink.OnEvent(), sink.OnDisconnect(), Options{poll, driver_});
  }
  // Sends a probe until it arrives, so that what follows meets an established
  // connection; then forgets it.
  static void prime(Sink& sink, MidiSender& s, int64_t device) {
    // Reads sink.events without the lock; it only runs inside WaitFor, which holds it.
    const auto arrived = [&] {
      for (const Event& e : sink.events) {
        if (e.device == device) return true;
      }
      return false;
    };
    // Up to 400 tries about 50 ms apart, roughly 20 s in all. A zero wait checks the predicate
    // without blocking.
    for (int tries = 0; tries < 400; ++tries) {
      // A control change on channel 1, used only as the probe.
      s.Send({0xB0, 0x77, 0x00});
      if (sink.WaitFor(arrived, std::chrono::seconds(0))) break;
      std::this_thread::sleep_for(50ms);
    }
    // Gives probes still in flight time to land before the clear, rather than inside the take.
    std::this_thread::sleep_for(50ms);
    sink.Clear();
  }
  // Listens beside the capture, from now on; nullptr fails the take.
  static std::unique_ptr<MidiWitness> witness(const std::vector<std::string>& ports) {
    // Opened after priming, so the witness hears none of the probes.
    auto w = MidiWitness::Open(ports, "capture-witness");
    EXPECT_NE(w, nullptr) << "no witness";
    return w;
  }
  // What the witness must have heard of messages sent: JACK events of their
  // first three bytes.
  static std::vector<Bytes> asHeard(const std::vector<Bytes>& sent) {
    std::vector<Bytes> out;
    // Keeps at most the first three bytes, and shorter messages whole. For example,
    // {0x9A,0x24,0x7F,0x26,0x7F} is heard as {0x9A,0x24,0x7F}.
    for (const Bytes& m : sent) out.emplace_back(m.begin(), m.begin() + std::min<std::size_t>(m.size(), 3));
    return out;
  }

  static inline JackServer* server_ = nullptr;
  static inline midi::drivers::rtmididrv::Driver* driver_ = nullptr;
};

TEST_F(CaptureOnJack, ListsTheSenderPortsByTheirJackNames) {
  auto keys = sender("keys");
  auto pads = sender("pads");
  // Order isn't checked by name; the numbers below are positions 0 and 1 in the listing.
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

  // Once a sender closes, its port is gone from the next listing.
  pads->Close();
  EXPECT_THAT(ListInPorts(driver_), ElementsAre("keys:out"));
}

TEST_F(CaptureOnJack, AnExactNameIsPreferredOverAnEarlierPortContainingIt) {
  // Opened first, so that xpad is listed ahead of pad.
  auto xpad = sender("xpad");  // "xpad:out" contains "pad:out" and comes first
  auto pad = sender("pad");
  EXPECT_EQ(TakeUntilSteady([&] {
              Sink sink;
              auto capture = newCapture(sink);
              // A Judged with text alone is a failure not put down to an xrun.
              if (auto st = capture->StartSnapshot({"pad:out"}); !st) return Judged{st.error().Text()};
              prime(sink, *pad, 0);
              auto w = witness({"pad:out"});
              if (!w) return Judged{"no witness"};
              // Must not reach the take, which has pad:out as its only device 0.
              xpad->Send({0x90, 0x01, 0x01});
              pad->Send({0x90, 0x02, 0x02});
              sink.WaitFor([&] { return !sink.events.empty(); });
              w->WaitFor({1}, 20s);
              // The extra wait gives a stray xpad event time to arrive before the stop.
              std::this_thread::sleep_for(200ms);
              capture->Stop();
              const std::vector<Bytes> heard = BytesOf(w->HeardFrom(0));
              // Two checks: the take against what the witness heard, and the witness against what
              // was sent. Each Differs is empty on a match, so an empty sum passes.
              return Judged{Differs("pad:out in the take", sink.Of(0), heard) +
                                Differs("pad:out as the witness heard it", heard, {{0x90, 0x02, 0x02}}),
                            w->Xruns() > 0};
            }),
            "");
}

TEST_F(CaptureOnJack, EveryDeliveredKindArrivesIntactAndTheDroppedKindsDoNot) {
  auto keys = sender("kinds");
  // The take drops sysex, timing clock, active sensing, quarter frame and undefined 0xF4, and
  // keeps the other system messages.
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
  // The running-status event comes out as two complete messages, each carrying the status byte
  // 0x9A.
  const std::vector<Bytes> expected = {
      {0x80, 0x3C, 0x40},
      {0x91, 0x3C, 0x64},
      {0x92, 0x3D, 0x00},
      {0xA3, 0x3C, 0x10},
      {0xB4, 0x07, 0x64},
      {0xC5, 0x05},
      {0xD6, 0x20},
      {0xE7, 0x00, 0x40},
      {0xEF, 0x7F, 0x7F},
      {0xF2, 0x10, 0x20},
      {0xF3, 0x05},
      {0xF6},
      {0xFA},
      {0xFB},
      {0xFC},
      {0xF9},
      {0xFD},
      {0xFF},
      {0x9A, 0x24, 0x7F},
      {0x9A, 0x26, 0x7F},
      {0xBF, 0x7B, 0x00},
  };
  EXPECT_EQ(TakeUntilSteady([&] {
              Sink sink;
              auto capture = newCapture(sink);
              if (auto st = capture->StartSnapshot({"kinds:out"}); !st) return Judged{st.error().Text()};
              prime(sink, *keys, 0);
              auto w = witness({"kinds:out"});
              if (!w) return Judged{"no witness"};
              for (const Bytes& m : sent) {
                keys->Send(m);
                // Paces the sends 2 ms apart.
                std::this_thread::sleep_for(2ms);
              }
              // Waits until at least as many events as expected have arrived.
              sink.WaitFor([&] { return sink.events.size() >= expected.size(); });
              // The witness counts every message sent, dropped kinds included.
              w->WaitFor({sent.size()}, 20s);
              std::this_thread::sleep_for(200ms);
              capture->Stop();
              // The witness heard every message: the take holds every kind
              // delivered, each whole.
              const std::string heard = Differs("what the witness heard", BytesOf(w->HeardFrom(0)), asHeard(sent));
              return Judged{Differs("the take", sink.Of(0), expected) + heard, w->Xruns() > 0};
            }),
            "");
}

TEST_F(CaptureOnJack, StampsOfEachPortNeverGoBackwards) {
  auto a = sender("seq-a");
  auto b = sender("seq-b");
  constexpr int kCount = 300;
  auto numbered = [](uint8_t channel) {
    std::vector<Bytes> out;
    for (int i = 0; i < kCount; ++i) {
      // Each message is distinct within its port: note i%128, velocity i/128+1. For example, i=130
      // gives note 2, velocity 2. The velocity is never 0.
      out.push_back(
          {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(i % 128), static_cast<uint8_t>(i / 128 + 1)});
    }
    return out;
  };
  const std::vector<Bytes> sent[] = {numbered(0), numbered(1)};
  EXPECT_EQ(TakeUntilSteady([&] {
              Sink sink;
              auto capture = newCapture(sink);
              // Taken before the start, so elapsed below bounds every stamp measured from the
              // take's start.
              const auto start = Clock::now();
              if (auto st = capture->StartSnapshot({"seq-a:out", "seq-b:out"}); !st) return Judged{st.error().Text()};
              prime(sink, *a, 0);
              prime(sink, *b, 1);
              auto w = witness({"seq-a:out", "seq-b:out"});
              if (!w) return Judged{"no witness"};
              auto run = [](MidiSender& s, const std::vector<Bytes>& messages) {
                for (std::size_t i = 0; i < messages.size(); ++i) {
                  s.Send(messages[i]);
                  // A 1 ms pause after every third message paces the stream.
                  if (i % 3 == 0) std::this_thread::sleep_for(1ms);
                }
              };
              // Both ports send at once, so their events interleave in the capture.
              std::thread ta(run, std::ref(*a), std::cref(sent[0]));
              std::thread tb(run, std::ref(*b), std::cref(sent[1]));
              ta.join();
              tb.join();
              sink.WaitFor([&] { return sink.events.size() >= 2 * kCount; });
              w->WaitFor({kCount, kCount}, 20s);
              const auto elapsed = Clock::now() - start;
              capture->Stop();

              std::string differences;
              {
                std::lock_guard lock(sink.mu);
                // A device's first lookup yields zero, so its first stamp only needs to be
                // non-negative.
                std::map<int64_t, std::chrono::nanoseconds> last;
                for (const Event& e : sink.events) {
                  // Flags a stamp smaller than the device's previous one, or beyond the time since
                  // the start.
                  if (e.at < last[e.device] || e.at > elapsed) {
                    differences += "device " + std::to_string(e.device) + ": a stamp out of order or after the end\n";
                  }
                  last[e.device] = e.at;
                }
              }
              for (int d = 0; d < 2; ++d) {
                const std::vector<Bytes> heard = BytesOf(w->HeardFrom(d));
                differences += Differs("device " + std::to_string(d) + " in the take", sink.Of(d), heard) +
                               Differs("device " + std::to_string(d) + " as the witness heard it", heard, sent[d]);
              }
              return Judged{differences, w->Xruns() > 0};
            }),
            "");
}

// Both takes use one capture object. The names are listed b first, so take-b is device 0 and
// take-a is device 1.
TEST_F(CaptureOnJack, TwoTakesInARowOnTheSamePorts) {
  auto a = sender("take-a");
  auto b = sender("take-b");
  EXPECT_EQ(TakeUntilSteady([&] {
              Sink sink;
              auto capture = newCapture(sink);
              std::string differences;
              bool faltered = false;
              for (int take = 0; take < 2; ++take) {
                const std::string which = "take " + std::to_string(take) + ": ";
                const auto start = Clock::now();
                if (auto st = capture->StartSnapshot({"take-b:out", "take-a:out"}); !st) {
                  return Judged{which + st.error().Text()};
                }
                prime(sink, *a, 1);
                prime(sink, *b, 0);
                auto w = witness({"take-b:out", "take-a:out"});
                if (!w) return Judged{"no witness"};
                // The velocity depends on the take, so a message from the first take surfacing in
                // the second would differ.
                const Bytes sentA{0x90, 0x3C, static_cast<uint8_t>(0x10 + take)};
                const Bytes sentB{0x99, 0x24, static_cast<uint8_t>(0x20 + take)};
                a->Send(sentA);
                b->Send(sentB);
                sink.WaitFor([&] { return sink.events.size() >= 2; });
                w->WaitFor({1, 1}, 20s);
                const auto sinceStart = Clock::now() - start;
                capture->Stop();
                // An xrun in either take marks the whole attempt as faltered.
                faltered = faltered || w->Xruns() > 0;
                const std::vector<Bytes> heardB = BytesOf(w->HeardFrom(0)), heardA = BytesOf(w->HeardFrom(1));
                differences += Differs(which + "take-b:out in the take", sink.Of(0), heardB) +
                               Differs(which + "take-a:out in the take", sink.Of(1), heardA) +
                               Differs(which + "take-b:out as the witness heard it", heardB, {sentB}) +
                               Differs(which + "take-a:out as the witness heard it", heardA, {sentA});
                {
                  std::lock_guard lock(sink.mu);
                  for (const Event& e : sink.events) {
                    // Each take restarts its time base, so no stamp may exceed the time since this
                    // take's start.
                    if (e.at > sinceStart) differences += which + "a stamp outside the take's own time base\n";
                  }
                }
                sink.Clear();
                // After the stop nothing arrives any more.
                a->Send({0x90, 0x3C, 0x7F});
                std::this_thread::sleep_for(200ms);
                if (sink.Count() != 0) differences += which + "a message arrived after the stop\n";
              }
              // Stopping must not be reported as a loss of a port.
              if (!sink.Lost().empty()) differences += "a port was reported lost\n";
              return Judged{differences, faltered};
            }),
            "");
}

TEST_F(CaptureOnJack, ASenderClosedMidTakeIsReportedOnceAndItsEarlierMessagesAreKept) {
  // Survives retries, giving each attempt its own client names, for example live-a0, then live-a1.
  int attempt = 0;
  EXPECT_EQ(TakeUntilSteady([&] {
              // Fresh senders for every take: the closed one is gone.
              const std::string n = std::to_string(attempt++);
              auto a = sender("live-a" + n);
              auto b = sender("live-b" + n);
              Sink sink;
              auto capture = newCapture(sink);
              if (auto st = capture->StartSnapshot({a->FullName(), b->FullName()}); !st) {
                return Judged{st.error().Text()};
              }
              prime(sink, *a, 0);
              prime(sink, *b, 1);
              auto w = witness({a->FullName(), b->FullName()});
              if (!w) return Judged{"no witness"};
              a->Send({0x90, 0x3C, 0x64});
              b->Send({0x90, 0x40, 0x64});
              b->Send({0x80, 0x40, 0x00});
              sink.WaitFor([&] { return sink.events.size() >= 3; });
              // The witness expects one message from a and two from b.
              w->WaitFor({1, 2}, 20s);

              // Taken just before the close, to time the loss report.
              const auto closed = Clock::now();
              b->Close();
              if (!sink.WaitFor([&] { return !sink.lost.empty(); }))
                return Judged{"the closed sender was not reported"};
              const auto reportedAfter =
                  std::chrono::duration_cast<std::chrono::milliseconds>(sink.lost[0].second - closed);
              std::printf("lost sender reported %lld ms after it closed (poll period 500 ms)\n",
                          static_cast<long long>(reportedAfter.count()));
              EXPECT_LT(reportedAfter, 5s);  // about one poll period; generous for a busy machine

              a->Send({0x80, 0x3C, 0x00});  // the remaining port goes on
              sink.WaitFor([&] { return sink.events.size() >= 4; });
              w->WaitFor({2, 2}, 20s);
              // 1600 ms spans three more 500 ms polls, so a repeated loss report would show up.
              std::this_thread::sleep_for(1600ms);  // three more poll periods
              capture->Stop();
              const std::vector<Bytes> heardA = BytesOf(w->HeardFrom(0)), heardB = BytesOf(w->HeardFrom(1));
              std::string differences =
                  Differs("a in the take", sink.Of(0), heardA) + Differs("b in the take", sink.Of(1), heardB) +
                  Differs("a as the witness heard it", heardA, {{0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x00}}) +
                  Differs("b as the witness heard it", heardB, {{0x90, 0x40, 0x64}, {0x80, 0x40, 0x00}});
              // Exactly one report, and only for device 1.
              if (sink.Lost() != std::vector<int64_t>{1}) differences += "not b alone reported lost, once\n";
              return Judged{differences, w->Xruns() > 0};
            }),
            "");
}

TEST_F(CaptureOnJack, APortMissingAtTheStartFailsTheStrictStartAndIsReportedByTheTolerantOne) {
  auto a = sender("here");
  EXPECT_EQ(TakeUntilSteady([&] {
              Sink sink;
              auto capture = newCapture(sink);
              // The strict start fails at the first missing name, with the port in its message.
              auto strict = capture->StartSnapshot({"here:out", "absent:out"});
              if (strict) return Judged{"the strict start succeeded"};
              EXPECT_EQ(strict.error().Text(), "find port \"absent:out\": can't find MIDI input port absent:out");
              // The tolerant start goes on without the missing port. With the order reversed,
              // absent:out is device 0.
              if (auto st = capture->StartAvailable({"absent:out", "here:out"}); !st) return Judged{st.error().Text()};
              std::string differences;
              // Checked right after StartAvailable returns, so its report must already have
              // arrived by then.
              if (sink.Lost() != std::vector<int64_t>{0}) differences += "the absent port was not reported, once\n";
              // here:out is device 1 in this start.
              prime(sink, *a, 1);
              auto w = witness({"here:out"});
              if (!w) return Judged{"no witness"};
              a->Send({0xC0, 0x11});
              sink.WaitFor([&] { return !sink.events.empty(); });
              w->WaitFor({1}, 20s);
              capture->Stop();
              const std::vector<Bytes> heard = BytesOf(w->HeardFrom(0));
              return Judged{differences + Differs("here:out in the take", sink.Of(1), heard) +
                                Differs("here:out as the witness heard it", heard, {{0xC0, 0x11}}),
                            w->Xruns() > 0};
            }),
            "");
}

}  // namespace
}  // namespace veltro::capture
