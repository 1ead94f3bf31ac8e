// The native JACK MIDI input on a private server: senders of the test's own
// write notes at chosen frames, and the frames are the witness of the stamps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "core/clock_map.hpp"
#include "jack_server.hpp"
#include "messages_text.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "midi/port_watcher.hpp"
#include "midi_witness.hpp"
#include "recorder/recorder.hpp"

namespace veltro {
namespace {

using namespace std::chrono_literals;
using testing::InShort;
using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAre;
using midi::drivers::jackdrv::Driver;
using testing::FrameSender;
using testing::JackServer;
using Clock = std::chrono::steady_clock;

struct Stored {
  int64_t device;
  capture::Event event;
};

// What a capture hands out, from any thread.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Stored> events;
  std::vector<int64_t> lost;

  capture::EventHandler OnEvent() {
    return [this](int64_t d, const capture::Event& e) {
      std::lock_guard lock(mu);
      events.push_back({d, e});
      cv.notify_all();
    };
  }
  capture::DisconnectHandler OnDisconnect() {
    return [this](int64_t d) {
      std::lock_guard lock(mu);
      lost.push_back(d);
      cv.notify_all();
    };
  }
  // Generous: the machine running the tests may be busy.
  bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, done);
  }
  std::vector<Stored> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

std::unique_ptr<Driver> openDriver(const std::string& name) {
  auto d = Driver::Open(name);
  EXPECT_TRUE(d) << (d ? "" : d.error().Text());
  return d ? std::move(*d) : nullptr;
}

class JackMidi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = JackServer::Start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "no JACK server";
    driver = openDriver("veltro-test");
    ASSERT_NE(driver, nullptr);
  }

  static std::unique_ptr<FrameSender> sender(const std::string& client) {
    auto s = FrameSender::Open(client);
    EXPECT_NE(s, nullptr);
    return s;
  }
  // Sends a note until one arrives, so what follows meets an established
  // connection; then forgets what came.
  static void prime(Sink& sink, FrameSender& s) {
    for (int tries = 0; tries < 200; ++tries) {
      s.SendInOneCycle({{0, {0xB0, 0x77, 0x00}}});
      if (sink.WaitFor([&] { return !sink.events.empty(); }, 0s)) break;
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(sink.mu);
    sink.events.clear();
  }

  static inline JackServer* server_ = nullptr;
  std::unique_ptr<Driver> driver;
};

TEST_F(JackMidi, ListsTheGraphsMidiOutputsWithoutAClientPerListing) {
  auto keys = sender("keys");
  auto pads = sender("pads");
  // A witness that counts the clients coming and going while we list.
  jack_status_t status{};
  jack_client_t* witness = jack_client_open("witness", JackNoStartServer, &status);
  ASSERT_NE(witness, nullptr);
  std::atomic<int> registrations{0};
  jack_set_client_registration_callback(
      witness, [](const char*, int, void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &registrations);
  ASSERT_EQ(jack_activate(witness), 0);

  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) names = capture::ListInPorts(driver.get());
  std::this_thread::sleep_for(200ms);  // a notice would have come by now
  EXPECT_THAT(names, IsSupersetOf({"keys:out", "pads:out"}));
  EXPECT_EQ(registrations.load(), 0);
  jack_client_close(witness);
}

TEST_F(JackMidi, NotesWrittenAtChosenFramesInOnePeriodKeepTheirSpacingToTheFrame) {
  auto keys = sender("keys");
  Sink sink;
  auto capture = capture::New(sink.OnEvent(), sink.OnDisconnect(), {.PollInterval = 1h, .Driver = driver.get()});
  const Status started = capture->StartSnapshot({keys->FullName()});
  ASSERT_TRUE(started) << started.error().Text();
  prime(sink, *keys);

  const std::vector<uint32_t> offsets{0, 17, 100, 200};
  std::vector<FrameSender::At> notes;
  for (uint32_t o : offsets) notes.push_back({o, {0x90, static_cast<uint8_t>(60 + o % 40), 0x64}});
  const std::vector<uint32_t> frames = keys->SendInOneCycle(notes);
  ASSERT_EQ(frames.size(), offsets.size());
  ASSERT_TRUE(sink.WaitFor([&] { return sink.events.size() >= offsets.size(); }));
  capture->Stop();

  // The witness: the sender's own frames through JACK's clock, mapped with
  // a clock mapping of the test's own.
  ClockMap witness([] { return static_cast<uint64_t>(jack_get_time()); });
  witness.Calibrate();
  const auto events = sink.Events();
  const auto frame = std::chrono::nanoseconds(1'000'000'000 / JackServer::kSampleRate);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const auto spacing = events[i].event.Timestamp - events[0].event.Timestamp;
    const auto want = std::chrono::nanoseconds(int64_t{offsets[i]} * 1'000'000'000 / JackServer::kSampleRate);
    EXPECT_LE(std::chrono::abs(spacing - want), frame) << "offset " << offsets[i];
    const Clock::time_point stored = capture->StartTime() + events[i].event.Timestamp;
    const Clock::time_point sent = witness.ToSteady(keys->FrameTime(frames[i]));
    // One period of arrival stamping would be 5.8 ms off.
    EXPECT_LE(std::chrono::abs(stored - sent), 1ms) << "offset " << offsets[i];
  }
}

TEST_F(JackMidi, EveryMessageCarriesTheSourcePortsCaptureLatency) {
  auto keys = sender("keys");
  keys->SetCaptureLatency(441);  // 10 ms
  std::this_thread::sleep_for(100ms);
  Sink sink;
  auto capture = capture::New(sink.OnEvent(), sink.OnDisconnect(), {.PollInterval = 1h, .Driver = driver.get()});
  const Status started = capture->StartSnapshot({keys->FullName()});
  ASSERT_TRUE(started) << started.error().Text();
  keys->SendInOneCycle({{5, {0x90, 0x3C, 0x64}}});
  prime(sink, *keys);
  keys->SendInOneCycle({{5, {0x90, 0x3C, 0x64}}});
  ASSERT_TRUE(sink.WaitFor([&] { return !sink.events.empty(); }));
  capture->Stop();
  EXPECT_EQ(sink.Events()[0].event.InputLatency, 10ms);
}

TEST_F(JackMidi, APortThatLeavesIsReportedByJacksNoticeWithoutWaitingForAPoll) {
  auto keys = sender("keys");
  auto pads = sender("pads");
  Sink sink;
  auto capture = capture::New(sink.OnEvent(), sink.OnDisconnect(), {.PollInterval = 1h, .Driver = driver.get()});
  const Status started = capture->StartSnapshot({keys->FullName(), pads->FullName()});
  ASSERT_TRUE(started) << started.error().Text();
  pads.reset();
  ASSERT_TRUE(sink.WaitFor([&] { return !sink.lost.empty(); }));
  std::this_thread::sleep_for(300ms);  // once only
  capture->Stop();
  std::lock_guard lock(sink.mu);
  EXPECT_EQ(sink.lost, std::vector<int64_t>{1});
}

// The watcher lists on JACK's registration notices: with an hour between
// polls, a port that appears or leaves is seen at once.
TEST_F(JackMidi, APortThatAppearsOrLeavesIsListedOnJacksNoticeWithoutWaitingForAPoll) {
  auto watcher = midi::PortWatcher::New({.Driver = driver.get(), .PollInterval = 1h});
  ASSERT_TRUE(watcher->Told());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> listed;
  auto watching = watcher->Subscribe([&](const midi::PortListing& l) {
    std::lock_guard lock(mu);
    listed = l.Names();
    cv.notify_all();
  });
  auto late = sender("late");
  ASSERT_NE(late, nullptr);
  const std::string name = late->FullName();
  auto has = [&] { return std::ranges::find(listed, name) != listed.end(); };
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, has)) << name << " never listed";
  }
  late.reset();
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return !has(); })) << name << " still listed";
}

// A player who plays the moment the new port is announced: the listen is
// connected by then, so every note reaches the take, in its own device, as a
// witness client of the test's own heard them.
TEST_F(JackMidi, ASenderThatAppearsMidTakeAndPlaysTheMomentItIsAnnouncedHasEveryNote) {
  auto keys = sender("keys");
  Sink sink;
  auto capture = capture::New(sink.OnEvent(), sink.OnDisconnect(), {.PollInterval = 1h, .Driver = driver.get()});
  std::mutex lateMu;  // held while the sender opens: the announcement may come first
  std::unique_ptr<FrameSender> late;
  std::unique_ptr<testing::MidiWitness> witness;
  std::vector<uint32_t> frames;
  const std::vector<FrameSender::At> notes{
      {0, {0x90, 60, 100}}, {40, {0x90, 64, 100}}, {80, {0x80, 60, 0}}, {120, {0x80, 64, 0}}};
  std::vector<std::string> announced;
  capture->SetPortHandlers(nullptr, [&](int64_t device, const std::string& name) {
    std::lock_guard lock(lateMu);
    announced.push_back(std::to_string(device) + " " + name);
    if (!late || name != late->FullName()) return;
    witness = testing::MidiWitness::Open({name});
    frames = late->SendInOneCycle(notes);
  });
  const Status started = capture->StartSnapshot({keys->FullName()});
  ASSERT_TRUE(started) << started.error().Text();
  {
    std::lock_guard lock(lateMu);
    late = sender("late");
    ASSERT_NE(late, nullptr);
  }
  ASSERT_TRUE(sink.WaitFor([&] {
    std::size_t n = 0;
    for (const auto& e : sink.events) n += e.device == 1 ? 1 : 0;
    return n >= notes.size();
  })) << "only "
      << sink.Events().size() << " notes";
  capture->Stop();
  std::lock_guard lock(lateMu);
  EXPECT_EQ(announced, std::vector<std::string>{"1 " + late->FullName()});
  ASSERT_NE(witness, nullptr);
  ASSERT_EQ(frames.size(), notes.size());
  ASSERT_TRUE(witness->WaitFor({notes.size()}, 20000ms));
  std::vector<std::vector<uint8_t>> heard, stored;
  for (const auto& h : witness->HeardFrom(0)) heard.push_back(h.bytes);
  for (const auto& e : sink.Events()) {
    if (e.device == 1) stored.emplace_back(e.event.Message.Bytes().begin(), e.event.Message.Bytes().end());
  }
  EXPECT_EQ(InShort(stored), InShort(heard));
}

// Every port listens at once, however many: opened one after another they
// took seconds. How soon after the start is a matter of the machine's load,
// so the 50 ms goal is measured by bench/midi_listen_start; here every port
// must store its notes, each at its frame: a sender writes one every 441
// frames, so a port's notes lie 10 ms apart on JACK's clock. A cycle the
// busy machine did not keep moves that clock, so an xrun excuses the
// spacing, not a lost note.
TEST_F(JackMidi, SixteenPortsAllStoreTheirNotesFromTheStartEachAtItsFrame) {
  constexpr uint32_t kEvery = JackServer::kSampleRate / 100;
  std::vector<std::unique_ptr<FrameSender>> senders;
  std::vector<std::string> ports;
  for (int i = 0; i < 16; ++i) {
    senders.push_back(sender("s" + std::to_string(i)));
    ASSERT_NE(senders.back(), nullptr);
    ports.push_back(senders.back()->FullName());
    senders.back()->StartRepeating({0x90, 0x3C, 0x64}, kEvery);
  }
  // Both programs list the ports before a take, which readies the driver.
  capture::ListInPorts(driver.get());
  std::this_thread::sleep_for(500ms);
  auto rec = recorder::Recorder::New(nullptr, {.Driver = driver.get()});
  const int xrunsBefore = senders[0]->Xruns();
  ASSERT_TRUE(rec->Start(ports, {.Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}}));
  rec->WaitCaptureStarts();
  std::this_thread::sleep_for(300ms);
  auto take = rec->Stop();
  ASSERT_TRUE(take);
  const bool steady = senders[0]->Xruns() == xrunsBefore;
  const auto every = std::chrono::nanoseconds(int64_t{kEvery} * 1'000'000'000 / JackServer::kSampleRate);
  std::string offGrid;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    ASSERT_GE(take->Tracks[i].size(), 2u) << ports[i];
    for (std::size_t k = 1; k < take->Tracks[i].size() && steady; ++k) {
      const auto gap = take->Tracks[i][k].Timestamp - take->Tracks[i][k - 1].Timestamp;
      if (std::chrono::abs(gap - every) > 100us) {
        offGrid += ports[i] + " #" + std::to_string(k) + ": " + std::to_string(gap.count()) + " ns\n";
      }
    }
  }
  EXPECT_EQ(offGrid, "");
}

// A note played the moment a take says it listens to a port is the port's
// first message, take after take: JACK links a new connection in from a
// later cycle, and a take that spoke before then missed the note. Its sender
// writes half a period into each cycle, which leaves a take that speaks too
// early half of each cycle to miss the note in. Notes repeated after it show
// that the connection came up, and JACK's order of them, not the machine's
// speed, tells whether the first one was kept. A take during which the
// server or the driver dropped a cycle is excused: that cycle's note is lost
// whoever listens.
class JackMidiFirstNote : public JackMidi {
 protected:
  static inline const std::vector<uint8_t> kNote{0x90, 60, 100};
  static inline const std::vector<uint8_t> kLater{0xB0, 0x77, 0x00};

  static std::unique_ptr<FrameSender> dawdler(const std::string& client) {
    auto s = sender(client);
    if (s)
      s->SetDawdle(
          std::chrono::microseconds(int64_t{JackServer::kPeriodFrames} * 1'000'000 / JackServer::kSampleRate / 2));
    return s;
  }
  // Plays the note, then the later ones until Stop.
  static void play(FrameSender& s) {
    EXPECT_FALSE(s.SendInOneCycle({{0, kNote}}).empty());
    s.StartRepeating(kLater, 64);
  }

  struct Take {
    FrameSender* sender;  // playing, for the take to stop
    int64_t device;
  };
  // Runs takes until 30 ran on a steady server (90 at most), each begun by
  // `begin`; "" when each of them began with the note, else the takes that
  // did not.
  std::string takesMissingTheirFirstNote(capture::MultiCapture& capture, Sink& sink,
                                         const std::function<Take()>& begin) {
    std::string lost;
    int steady = 0;
    for (int n = 0; steady < 30 && n < 90; ++n) {
      {
        std::lock_guard lock(sink.mu);
        sink.events.clear();
      }
      const uint64_t missedBefore = driver->MissedCycles();
      const Take take = begin();
      if (take.sender == nullptr) return "take " + std::to_string(n) + " did not begin";
      const int xrunsBefore = take.sender->Xruns();
      auto firstOf = [&]() -> std::optional<std::vector<uint8_t>> {
        for (const Stored& e : sink.events) {
          const auto bytes = e.event.Message.Bytes();
          if (e.device == take.device) return std::vector<uint8_t>(bytes.begin(), bytes.end());
        }
        return std::nullopt;
      };
      const bool came = sink.WaitFor([&] { return firstOf().has_value(); });
      take.sender->StopRepeating();
      capture.Stop();
      if (!came) return "take " + std::to_string(n) + " heard nothing";
      if (driver->MissedCycles() != missedBefore || take.sender->Xruns() != xrunsBefore) continue;
      ++steady;
      std::lock_guard lock(sink.mu);
      if (const auto first = firstOf(); *first != kNote) {
        lost += "take " + std::to_string(n) + " began with " + InShort({*first}) + "\n";
      }
    }
    // A loaded machine drops cycles in many takes; those that kept every
    // cycle are judged, as long as there are enough of them to mean something.
    if (steady < 10) lost += "the server dropped cycles in all but " + std::to_string(steady) + " takes\n";
    return lost;
  }
};

// The note goes to the port opened last, the one whose connection is newest.
TEST_F(JackMidiFirstNote, PlayedAsATakesStartReturnsItIsTheTakesFirstMessage) {
  std::vector<std::unique_ptr<FrameSender>> senders;
  std::vector<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(dawdler("first" + std::to_string(i)));
    ASSERT_NE(senders.back(), nullptr);
    ports.push_back(senders.back()->FullName());
  }
  capture::ListInPorts(driver.get());
  Sink sink;
  auto capture = capture::New(sink.OnEvent(), sink.OnDisconnect(), {.PollInterval = 1h, .Driver = driver.get()});
  EXPECT_EQ(takesMissingTheirFirstNote(*capture, sink,
                                       [&] {
                                         const Status started = capture->StartSnapshot(ports);
                                         EXPECT_TRUE(started) << started.error().Text();
                                         if (!started) return Take{nullptr, 0};
                                         play(*senders.back());
                                         return Take{senders.back().get(), static_cast<int64_t>(ports.size() - 1)};
                                       }),
            "");
}

// A port that appears mid-take is announced once it is listened to: played
// from the announcement on, every note is the take's.
TEST_F(JackMidiFirstNote, PlayedAsANewPortIsAnnouncedItIsThePortsFirstMessage) {
  auto keys = sender("keys");
  ASSERT_NE(keys, nullptr);
  Sink sink;
  auto capture = capture::New(sink.OnEvent(), sink.OnDisconnect(), {.PollInterval = 1h, .Driver = driver.get()});
  std::mutex lateMu;  // held while a sender opens: its announcement may come first
  std::unique_ptr<FrameSender> late;
  bool played = false;
  std::condition_variable announced;
  capture->SetPortHandlers(nullptr, [&](int64_t, const std::string& name) {
    std::lock_guard lock(lateMu);
    if (!late || name != late->FullName()) return;
    play(*late);
    played = true;
    announced.notify_all();
  });
  int n = 0;
  EXPECT_EQ(takesMissingTheirFirstNote(*capture, sink,
                                       [&] {
                                         const Status started = capture->StartSnapshot({keys->FullName()});
                                         EXPECT_TRUE(started) << started.error().Text();
                                         if (!started) return Take{nullptr, 0};
                                         std::unique_lock lock(lateMu);
                                         played = false;
                                         late = dawdler("late" + std::to_string(n++));
                                         if (!late || !announced.wait_for(lock, 20s, [&] { return played; })) {
                                           return Take{nullptr, 0};
                                         }
                                         return Take{late.get(), 1};
                                       }),
            "");
}

// Dumps as JACK hands them over: whole in one event, the longest one event
// of a cycle can carry, split over several events and cycles with a
// real-time byte inside, or cut short by a note, as a bridge from a
// byte-stream device may write them. A long period, so that a client a busy
// machine holds up does not lose a cycle.
class JackMidiSysEx : public JackMidi {
 protected:
  static void SetUpTestSuite() { server_ = JackServer::Start(JackServer::kSampleRate, 2048).release(); }
};

std::vector<uint8_t> dump(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> d(size);
  d.front() = 0xF0;
  for (std::size_t i = 1; i + 1 < size; ++i) d[i] = static_cast<uint8_t>((i * 7 + seed) & 0x7F);
  d.back() = 0xF7;
  return d;
}

// With the switch off the dumps leave nothing behind, and take nothing with
// them: the real-time byte inside one and the note that cuts one short still
// come. Through the native input and through RtMidi's.

TEST_F(JackMidiSysEx, DumpsWholeOrSplitOverEventsAndCyclesArriveWholeInOrderAmongTheNotesOnlyWhenAsked) {
  auto synth = sender("synth");
  const std::size_t largest = synth->MaxEventSize();
  ASSERT_GT(largest, 4096u);
  RecordProperty("largest_event_bytes", static_cast<int>(largest));
  midi::drivers::rtmididrv::Driver rtmidi(midi::drivers::rtmididrv::Api::Jack);

  const auto split = dump(1500, 4);
  const std::vector<uint8_t> head(split.begin(), split.begin() + 500),
      middle(split.begin() + 500, split.begin() + 1000), tail(split.begin() + 1000, split.end());
  const std::vector<uint8_t> cutShort(split.begin(), split.begin() + 100);  // a note ends it
  const std::vector<std::vector<FrameSender::At>> cycles{
      {{0, {0x90, 60, 100}}, {10, dump(6, 1)}, {20, dump(1024, 2)}, {30, {0x80, 60, 0}}, {40, dump(4096, 3)}},
      {{0, {0x90, 62, 90}}, {5, head}, {6, {0xFA}}, {10, middle}},
      {{0, tail}, {10, {0x80, 62, 0}}},
      {{0, cutShort}, {10, {0x90, 64, 80}}},
      {{0, dump(largest, 5)}},
  };
  using Bytes = std::vector<uint8_t>;
  const std::vector<Bytes> everything{
      {0x90, 60, 100}, dump(6, 1), dump(1024, 2), {0x80, 60, 0},  dump(4096, 3),    {0x90, 62, 90},
      {0xFA},          split,      {0x80, 62, 0}, {0x90, 64, 80}, dump(largest, 5),
  };
  const std::vector<Bytes> notesAndStart{{0x90, 60, 100}, {0x80, 60, 0}, {0x90, 62, 90},
                                         {0xFA},          {0x80, 62, 0}, {0x90, 64, 80}};
  struct Case {
    const char* input;
    midi::drivers::Driver* driver;
    bool sysex;
    const std::vector<Bytes>& want;
  };
  // One take of the cycles: what the capture stored, and the frames sent at.
  auto take = [&](const Case& c, std::vector<std::vector<uint32_t>>& frames) {
    Sink sink;
    auto capture = capture::New(sink.OnEvent(), sink.OnDisconnect(), {.PollInterval = 1h, .Driver = c.driver});
    capture->SetSysEx(c.sysex);
    const Status started = capture->StartSnapshot({synth->FullName()});
    EXPECT_TRUE(started) << started.error().Text();
    prime(sink, *synth);
    frames.clear();
    for (const auto& cycle : cycles) {
      frames.push_back(synth->SendInOneCycle(cycle));
      EXPECT_EQ(frames.back().size(), cycle.size());
    }
    sink.WaitFor([&] { return sink.events.size() >= c.want.size(); });
    std::this_thread::sleep_for(300ms);  // nothing more comes
    capture->Stop();
    std::vector<Stored> events;
    for (const Stored& s : sink.Events()) {
      // A late answer to the priming is no part of it.
      if (s.event.Message != midi::Message{0xB0, 0x77, 0x00}) events.push_back(s);
    }
    return events;
  };
  for (const Case& c :
       {Case{"native", driver.get(), true, everything}, Case{"native", driver.get(), false, notesAndStart},
        Case{"RtMidi", &rtmidi, true, everything}, Case{"RtMidi", &rtmidi, false, notesAndStart}}) {
    SCOPED_TRACE(std::string(c.input) + (c.sysex ? " with" : " without") + " system exclusive");
    std::vector<std::vector<uint32_t>> frames;
    std::vector<Stored> events;
    std::vector<Bytes> got;
    // A cycle the machine did not keep may lose its events on any client,
    // the test's own sender included; such a take proves nothing and is
    // taken again.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const int xruns = synth->Xruns();
      events = take(c, frames);
      got.clear();
      for (const Stored& s : events) got.emplace_back(s.event.Message.begin(), s.event.Message.end());
      if (got == c.want || synth->Xruns() == xruns) break;
    }
    // Compared in short first, so a failure says which message went astray.
    ASSERT_EQ(InShort(got), InShort(c.want));
    EXPECT_TRUE(got == c.want);
    if (c.driver == driver.get() && c.sysex) {
      // The split dump is stamped at the event that ended it, a cycle (46 ms)
      // after the start byte inside it, not at its first chunk, just before
      // that byte. JACK's clock across cycles wanders by milliseconds on a
      // busy machine, so the stamp is judged against half the distance.
      auto stampOf = [&](const std::vector<uint8_t>& m) {
        return std::find_if(events.begin(), events.end(),
                            [&](const Stored& s) {
                              return std::equal(s.event.Message.begin(), s.event.Message.end(), m.begin(), m.end());
                            })
            ->event.Timestamp;
      };
      const auto apart = stampOf(split) - stampOf({0xFA});
      const auto frameApart =
          std::chrono::nanoseconds(int64_t{frames[2][0] - frames[1][2]} * 1'000'000'000 / JackServer::kSampleRate);
      EXPECT_GT(apart, frameApart / 2);
    }
  }
}

// A server of its own, killed mid-take.
TEST(JackMidiServerDeath, EveryDeviceIsReportedLostAndTheTakeKeepsWhatCameBefore) {
  auto server = JackServer::Start();
  ASSERT_NE(server, nullptr);
  auto driver = openDriver("veltro-test");
  ASSERT_NE(driver, nullptr);
  auto keys = FrameSender::Open("keys");
  auto pads = FrameSender::Open("pads");
  ASSERT_TRUE(keys && pads);
  keys->StartRepeating({0x90, 0x3C, 0x64}, 4410);
  pads->StartRepeating({0x90, 0x40, 0x64}, 4410);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> lost;
  std::map<int64_t, int64_t> notes;
  auto rec = recorder::Recorder::New(nullptr, {.PollInterval = 1h, .Driver = driver.get()});
  recorder::Callbacks cb;
  cb.OnDeviceNote = [&](int64_t d, int64_t n) {
    std::lock_guard lock(mu);
    notes[d] = n;
    cv.notify_all();
  };
  cb.OnDeviceDisconnected = [&](int64_t d) {
    std::lock_guard lock(mu);
    lost.push_back(d);
    cv.notify_all();
  };
  rec->SetCallbacks(cb);
  ASSERT_TRUE(
      rec->Start({keys->FullName(), pads->FullName()}, {.Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return notes[0] >= 2 && notes[1] >= 2; }));
  }
  server->Kill();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return lost.size() == 2; }));
  }
  EXPECT_FALSE(driver->Alive());
  auto take = rec->Stop();
  ASSERT_TRUE(take);
  for (int d = 0; d < 2; ++d) {
    EXPECT_TRUE(take->Devices[d].Disconnected) << d;
    EXPECT_GE(take->Tracks[d].size(), 2u) << d;
  }
  std::lock_guard lock(mu);
  EXPECT_THAT(lost, UnorderedElementsAre(0, 1));
  rec.reset();
  driver.reset();
}

// Threads of this process, as /proc lists them.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A server that dies leaves no client of the driver's open (its libjack
// threads gone with it), and a driver on the server started again under the
// same name hears its sources.
TEST(JackMidiServerDeath, TheDeadServersClientIsClosedAndADriverOnTheServerStartedAgainHears) {
  auto server = JackServer::Start();
  ASSERT_NE(server, nullptr);
  const std::size_t before = threadCount();
  {
    auto driver = openDriver("veltro-test");
    ASSERT_NE(driver, nullptr);
    ASSERT_GT(threadCount(), before);
    server->Crash();
    for (int i = 0; i < 400 && driver->Alive(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(driver->Alive());
  }
  std::size_t after = threadCount();
  for (int i = 0; i < 200 && after > before; ++i) {
    std::this_thread::sleep_for(50ms);
    after = threadCount();
  }
  EXPECT_EQ(after, before) << "the dead server's client still has its threads";

  ASSERT_TRUE(server->StartAgain());
  auto driver = openDriver("veltro-test");
  ASSERT_NE(driver, nullptr);
  auto keys = FrameSender::Open("keys");
  ASSERT_NE(keys, nullptr);
  auto ins = driver->Ins();
  ASSERT_TRUE(ins) << ins.error().Text();
  midi::drivers::InPtr in;
  for (const auto& p : *ins) {
    if (p->String() == keys->FullName() && p->Open()) in = p;
  }
  ASSERT_TRUE(in);
  std::mutex mu;
  std::condition_variable cv;
  bool heard = false;
  auto stop = in->Listen(
      [&](const midi::drivers::Received&) {
        std::lock_guard lock(mu);
        heard = true;
        cv.notify_all();
      },
      {});
  ASSERT_TRUE(stop) << stop.error().Text();
  std::unique_lock lock(mu);
  for (uint8_t tries = 0; tries < 100 && !heard; ++tries) {
    lock.unlock();
    (void)keys->SendInOneCycle({{0, {0x90, 0x3C, 0x64}}});
    lock.lock();
    cv.wait_for(lock, 100ms, [&] { return heard; });
  }
  EXPECT_TRUE(heard) << "the driver on the server started again heard nothing";
  lock.unlock();
  (*stop)();
}

}  // namespace
}  // namespace veltro
