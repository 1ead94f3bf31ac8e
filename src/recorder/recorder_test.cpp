/*
 * Exercises the Recorder end to end against a fake MIDI driver and a CountingSink that only counts
 * the clicks it is handed, plus the two TakeTime overloads on their own. Journal turns every
 * callback into a text line so a test can compare the exact order of states, beats, notes and
 * losses; its WaitFor lets a test block until enough lines have arrived from the metronome, MIDI
 * or capture-start threads. Each RecorderTest gets two ports, Keys and Pads, and a Recorder
 * polling every 50 ms. Timing tests stamp pushed messages relative to the first click's due
 * instant, so their expected times do not depend on when the threads happen to run.
 */
#include "recorder/recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export/export.hpp"
#include "midi/drivers/fake_driver.hpp"
#include "midi/smf/test_files.hpp"

namespace veltro::recorder {
namespace {

using namespace std::chrono_literals;
using model::StateCountIn;
using model::StateIdle;
using model::StateRecording;

// Everything the Recorder reports, as lines in arrival order.
class Journal {
 public:
  // OnDeviceBack and OnDeviceAdded stay unset, so those events never show in a journal. The state
  // is written as its integer; the expected lines in these tests read 0 as idle, 1 as counting in
  // and 2 as recording.
  Callbacks Make() {
    Callbacks cb;
    cb.OnBeat = [this](int64_t beat, bool accent, bool countIn) {
      add("beat " + std::to_string(beat) + (accent ? " accent" : "") + (countIn ? " count-in" : ""));
    };
    cb.OnDeviceNote = [this](int64_t device, int64_t count) {
      add("note " + std::to_string(device) + " #" + std::to_string(count));
    };
    cb.OnDeviceDisconnected = [this](int64_t device) { add("lost " + std::to_string(device)); };
    cb.OnStateChange = [this](model::RecordState s) { add("state " + std::to_string(static_cast<int>(s))); };
    cb.OnCaptureError = [this](const std::string& text) { add("capture error: " + text); };
    return cb;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (generously: the machine may be loaded) until n lines have come.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  // Notifies under the lock so a waiter cannot miss a line that lands between its check and its
  // wait.
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class CountingSink : public metronome::AudioSink {
 public:
  // The counters are atomics and are bumped outside the mutex; only the first due instant is kept,
  // so later clicks never move beat 0.
  void PlayClick(bool accent, TimePoint due) override {
    (accent ? accented : plain)++;
    std::lock_guard lock(mu);
    if (!firstDue) firstDue = due;
    cv.notify_all();
  }
  // Read by the Recorder for every MIDI message; being atomic, a test may set it before a take
  // without any lock.
  std::chrono::nanoseconds OutputLatency() const override { return std::chrono::nanoseconds(latency.load()); }
  // The due instant of the first click handed over: beat 0 of the grid.
  std::optional<TimePoint> WaitFirstDue() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return firstDue.has_value(); });
    return firstDue;
  }
  std::atomic<int> accented{0}, plain{0};
  std::atomic<int64_t> latency{0};

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::optional<TimePoint> firstDue;
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.SetPorts({"Keys", "Pads"});
    rec = Recorder::New(&sink, capture::Options{.PollInterval = 50ms, .Driver = &driver});
    rec->SetCallbacks(journal.Make());
  }
  // Destroys the Recorder here, which stops the take and waits for the metronome and capture-start
  // threads, while the driver and sink it points to still exist.
  void TearDown() override { rec.reset(); }

  // Waits until the capture listens on every named port.
  bool listening(const std::vector<std::string>& ports) {
    return std::all_of(ports.begin(), ports.end(), [&](const std::string& p) { return driver.WaitListening(p); });
  }

  midi::drivers::fake::Driver driver;
  CountingSink sink;
  Journal journal;
  std::unique_ptr<Recorder> rec;
};

// No metronome and no count-in: Start goes straight to recording and the take's zero is the Start
// itself.
const Config kNoMetronome{.Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}};

// At 400 BPM with three beats a bar, beats 0 to 2 are the count-in; beat 3 reaches CountInBars *
// TimeSigNum = 3, so onBeat reports "state 2" before "beat 3 accent", the first beat of bar 2.
TEST_F(RecorderTest, CountInOfOneBarInThreeFourThenRecordingOnTheDownbeat) {
  const Config cfg{.Take = {.BPM = 400, .TimeSigNum = 3, .TimeSigDenom = 4, .Metronome = true}, .CountInBars = 1};
  ASSERT_TRUE(rec->Start({"Keys"}, cfg));
  EXPECT_EQ(rec->State(), StateCountIn);
  EXPECT_EQ(rec->Elapsed(), 0ns);
  // The ports open with the count-in, and what they hear then is kept.
  ASSERT_TRUE(listening({"Keys"}));
  // Played from the first click on: before it is before the take.
  const auto zero = sink.WaitFirstDue();
  ASSERT_TRUE(zero.has_value());
  // The note is pushed only while still counting in and never stamped before the first click, so
  // it is kept rather than counted as before the zero; if the downbeat overtakes the push, its
  // track size is not checked.
  bool pushedDuringCountIn = false;
  if (rec->State() == StateCountIn) {
    driver.Push("Keys", {0x90, 0x3C, 0x64}, std::max(std::chrono::steady_clock::now(), *zero));
    pushedDuringCountIn = rec->State() == StateCountIn;
  }

  // Six lines besides the pushed note's, wherever that one landed.
  std::vector<std::string> lines;
  // If the pushed note's line arrived, a seventh line is needed to collect six lines that are not
  // notes.
  for (size_t want = 6; want <= 7 && lines.size() < 6; ++want) {
    lines.clear();
    for (const auto& line : journal.WaitFor(want)) {
      if (line.rfind("note", 0) != 0) lines.push_back(line);  // a push that raced the downbeat
    }
  }
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"state 1", "beat 0 accent count-in", "beat 1 count-in", "beat 2 count-in",
                                      "state 2", "beat 3 accent"}));
  EXPECT_EQ(rec->State(), StateRecording);
  EXPECT_TRUE(listening({"Keys"}));
  EXPECT_GT(rec->Elapsed(), 0ns);
  // Beats 0 and 3 both open a bar, so at least two accented clicks have been played.
  EXPECT_GE(sink.accented.load(), 2);

  auto take = rec->Stop();
  ASSERT_TRUE(take);
  if (pushedDuringCountIn) {
    EXPECT_EQ(take->Tracks[0].size(), 1u);
  }
  EXPECT_EQ(take->Take.TimeSigNum, 3);
  EXPECT_EQ(rec->State(), StateIdle);
  EXPECT_EQ(rec->Elapsed(), 0ns);
}

// At 20 BPM a beat lasts 3 s, so the whole test runs inside the count-in. Two stamps fall before
// the first click and are counted, not stored; the third, 500 ms after it, is stored at 500 ms
// because every latency and the offset are zero.
TEST_F(RecorderTest, WhatWasPlayedBeforeTheFirstClickIsLeftOutAndCounted) {
  const Config cfg{.Take = {.BPM = 20, .TimeSigNum = 4, .TimeSigDenom = 4, .Metronome = true}, .CountInBars = 1};
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(rec->Start({"Keys"}, cfg));
  ASSERT_TRUE(listening({"Keys"}));
  const auto zero = sink.WaitFirstDue();
  ASSERT_TRUE(zero.has_value());
  driver.Push("Keys", {0x90, 0x3C, 0x64}, before - 20ms);
  driver.Push("Keys", {0x90, 0x40, 0x64}, *zero - 1ms);
  driver.Push("Keys", {0x90, 0x43, 0x64}, *zero + 500ms);
  auto take = rec->Stop();
  ASSERT_TRUE(take);
  ASSERT_EQ(take->Tracks[0].size(), 1u);
  EXPECT_EQ(take->Tracks[0][0].Message, (midi::Message{0x90, 0x43, 0x64}));
  EXPECT_EQ(take->Tracks[0][0].Timestamp, 500ms);
  EXPECT_EQ(rec->DroppedBeforeZero(), 2);
}

TEST_F(RecorderTest, WithoutMetronomeRecordsAtOnceAndStoresEveryMessagePerDevice) {
  ASSERT_TRUE(rec->Start({"Keys", "Pads"}, kNoMetronome));
  EXPECT_EQ(rec->State(), StateRecording);
  ASSERT_TRUE(listening({"Keys", "Pads"}));

  driver.Push("Pads", {0x90, 0x3C, 0x64});
  driver.Push("Pads", {0x80, 0x3C, 0x40});
  driver.Push("Keys", {0xB0, 0x40, 0x7F});
  auto take = rec->Stop();
  ASSERT_TRUE(take);

  // Each note line carries its device's running note count, and the two state lines frame the
  // take.
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"state 2", "note 1 #1", "note 1 #2", "note 0 #1", "state 0"}));
  ASSERT_EQ(take->Devices.size(), 2u);
  EXPECT_EQ(take->Devices[0].Name, "Keys");
  EXPECT_EQ(take->Devices[1].Name, "Pads");
  ASSERT_EQ(take->Tracks[1].size(), 2u);
  EXPECT_EQ(take->Tracks[1][0].Message, (midi::Message{0x90, 0x3C, 0x64}));
  EXPECT_EQ(take->Tracks[1][1].Message, (midi::Message{0x80, 0x3C, 0x40}));
  EXPECT_LE(take->Tracks[1][0].Timestamp, take->Tracks[1][1].Timestamp);
  ASSERT_EQ(take->Tracks[0].size(), 1u);
  EXPECT_EQ(take->Tracks[0][0].Message, (midi::Message{0xB0, 0x40, 0x7F}));
  EXPECT_EQ(sink.accented + sink.plain, 0);
  // The take lasts to its Stop, past its last message.
  EXPECT_GE(take->Length, take->Tracks[0][0].Timestamp);
  EXPECT_GT(take->Length, 0ns);

  // Stopped: the ports are released, nothing more is stored or reported.
  EXPECT_EQ(driver.ListenCount("Keys"), 0);
  EXPECT_EQ(driver.Push("Keys", {0x90, 0x40, 0x40}), 0);
  EXPECT_EQ(journal.Lines().size(), 5u);
}

TEST_F(RecorderTest, StartWhileActiveIsRefusedAndStopWhileIdleDoesNothing) {
  EXPECT_FALSE(rec->Stop());
  ASSERT_TRUE(rec->Start({"Keys"}, kNoMetronome));
  auto again = rec->Start({"Pads"}, kNoMetronome);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "recorder already active");
  auto take = rec->Stop();
  ASSERT_TRUE(take);
  EXPECT_EQ(take->Devices.size(), 1u);
  EXPECT_FALSE(rec->Stop());
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"state 2", "state 0"}));
}

// At 20 BPM the second beat is 3 s away, so waiting for two lines ("state 1" and beat 0) leaves
// Stop well inside the count-in.
TEST_F(RecorderTest, StopDuringCountInHandsOverEveryDeviceWithEmptyTracks) {
  const Config cfg{.Take = {.BPM = 20, .TimeSigNum = 4, .TimeSigDenom = 4, .Metronome = true, .MetronomeTrack = true},
                   .CountInBars = 1};
  ASSERT_TRUE(rec->Start({"Keys", "Pads"}, cfg));
  journal.WaitFor(2);
  auto take = rec->Stop();
  ASSERT_TRUE(take);
  ASSERT_EQ(take->Devices.size(), 2u);
  EXPECT_TRUE(take->Tracks[0].empty());
  EXPECT_TRUE(take->Tracks[1].empty());
  EXPECT_TRUE(take->Take.MetronomeTrack);
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"state 1", "beat 0 accent count-in", "state 0"}));
}

TEST_F(RecorderTest, CountInEdgeCases) {
  // A tempo of zero starts no metronome, so the count-in never ends.
  ASSERT_TRUE(rec->Start({"Keys"}, {.Take = {.BPM = 0, .TimeSigNum = 4, .Metronome = true}, .CountInBars = 1}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec->State(), StateCountIn);
  rec->Stop();

  // No beats per bar: the very first beat ends the count-in.
  ASSERT_TRUE(rec->Start({"Keys"}, {.Take = {.BPM = 60, .TimeSigNum = 0, .Metronome = true}, .CountInBars = 1}));
  auto lines = journal.WaitFor(5);
  rec->Stop();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 5),
            (std::vector<std::string>{"state 1", "state 2", "beat 0 accent"}));

  // Metronome on without count-in: recording from the start, beats not counting in.
  ASSERT_TRUE(rec->Start({"Keys"}, {.Take = {.BPM = 60, .TimeSigNum = 4, .Metronome = true}, .CountInBars = 0}));
  lines = journal.WaitFor(8);
  rec->Stop();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.begin() + 8),
            (std::vector<std::string>{"state 2", "beat 0 accent"}));
}

TEST_F(RecorderTest, DeviceLostMidTakeIsMarkedOnceAndKeepsItsMessages) {
  ASSERT_TRUE(rec->Start({"Keys", "Pads"}, kNoMetronome));
  ASSERT_TRUE(listening({"Keys", "Pads"}));
  driver.Push("Pads", {0x90, 0x3C, 0x64});
  // Pads leaves after one note: its track keeps that note and its device is marked disconnected.
  driver.RemovePort("Pads");
  journal.WaitFor(3);
  // Waits for two more port listings after the loss, so a repeated report of the same loss would
  // have shown in the journal.
  ASSERT_TRUE(driver.WaitEnumerations(driver.EnumerationCount() + 2));  // later listings: still one report
  driver.Push("Keys", {0x90, 0x3E, 0x64});
  auto take = rec->Stop();
  ASSERT_TRUE(take);
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"state 2", "note 1 #1", "lost 1", "note 0 #1", "state 0"}));
  EXPECT_TRUE(take->Devices[1].Disconnected);
  EXPECT_FALSE(take->Devices[0].Disconnected);
  EXPECT_EQ(take->Tracks[1].size(), 1u);
}

TEST_F(RecorderTest, DeviceMissingAtCaptureStartDoesNotSilenceTheOthers) {
  // "Gone" does not exist: the capture-start thread reports device 1 lost while Keys and Pads
  // still open and record.
  ASSERT_TRUE(rec->Start({"Keys", "Gone", "Pads"}, kNoMetronome));
  ASSERT_TRUE(listening({"Keys", "Pads"}));
  // Waiting for the capture start puts "lost 1" in the journal before the pushed note's line.
  rec->WaitCaptureStarts();
  driver.Push("Pads", {0x90, 0x3C, 0x64});
  auto take = rec->Stop();
  ASSERT_TRUE(take);
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"state 2", "lost 1", "note 2 #1", "state 0"}));
  EXPECT_TRUE(take->Devices[1].Disconnected);
  EXPECT_EQ(take->Tracks[2].size(), 1u);
}

TEST_F(RecorderTest, NoDeviceOfTheTakeOpensReportsACaptureErrorAndTheTakeRunsOn) {
  // With no port at all, the only device is reported lost and then a capture error naming it
  // follows, yet the take stays in recording until Stop.
  driver.SetPorts({});
  ASSERT_TRUE(rec->Start({"Keys"}, kNoMetronome));
  rec->WaitCaptureStarts();
  const auto lines = journal.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "lost 0");
  EXPECT_EQ(lines[2].rfind("capture error: ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("Keys"), std::string::npos) << lines[2];
  EXPECT_EQ(rec->State(), StateRecording);
  EXPECT_TRUE(rec->Stop());
}

TEST_F(RecorderTest, CaptureStartOvertakenByStopUndoesItselfAndTheNextTakeRecords) {
  std::promise<void> stopped;
  auto stoppedFuture = stopped.get_future().share();
  std::atomic<int> hooks{0};
  // Only the first call waits, so the second take's capture start opens its port at once.
  rec->SetCaptureStartHookForTest([&] {
    if (hooks++ == 0) stoppedFuture.wait();  // hold the first take's capture start until after Stop
  });

  ASSERT_TRUE(rec->Start({"Keys"}, kNoMetronome));
  ASSERT_TRUE(rec->Stop());
  stopped.set_value();
  rec->WaitCaptureStarts();
  // The held capture start found its take ended before opening anything, so the port was neither
  // opened nor listened to.
  EXPECT_EQ(driver.ListenCount("Keys"), 0);
  EXPECT_EQ(driver.OpenCount("Keys"), 0);

  ASSERT_TRUE(rec->Start({"Keys"}, kNoMetronome));
  ASSERT_TRUE(listening({"Keys"}));
  driver.Push("Keys", {0x90, 0x3C, 0x64});
  auto take = rec->Stop();
  ASSERT_TRUE(take);
  EXPECT_EQ(take->Tracks[0].size(), 1u);
}

// Records each observer call as a line, only for the events these tests produce.
class ObserverLog : public TakeObserver {
 public:
  void TakeStarted(const model::Recording& take, std::chrono::steady_clock::time_point) override {
    lines.push_back("take " + std::to_string(take.Devices.size()) + " devices");
  }
  void RecordingStarted() override { lines.push_back("recording"); }
  void Stored(int64_t device, std::chrono::nanoseconds, const midi::Message& m) override {
    lines.push_back("stored " + std::to_string(device) + " " + std::to_string(m[0]));
  }
  void Lost(int64_t device) override { lines.push_back("lost " + std::to_string(device)); }
  void TakeEnded() override { lines.push_back("ended"); }
  // Needs no lock of its own: the Recorder calls the observer while holding its mutex, and the
  // test reads this only after Stop.
  std::vector<std::string> lines;  // written under the Recorder's mutex
};

TEST_F(RecorderTest, TakeObserverSeesExactlyWhatTheTakeStores) {
  auto observer = std::make_shared<ObserverLog>();
  rec->SetTakeObserver(observer);
  // "Gone" makes the observer see "lost 1" before any message, since WaitCaptureStarts runs before
  // the pushes.
  ASSERT_TRUE(rec->Start({"Keys", "Gone"}, kNoMetronome));
  ASSERT_TRUE(listening({"Keys"}));
  rec->WaitCaptureStarts();
  driver.Push("Keys", {0x90, 0x3C, 0x64});
  // 0xFA is not a channel message and SysEx is off, so it is neither stored nor reported to the
  // observer.
  driver.Push("Keys", {0xFA});  // not stored without SysEx: not seen either
  driver.Push("Keys", {0xB0, 0x40, 0x7F});
  ASSERT_TRUE(rec->Stop());
  driver.Push("Keys", {0x90, 0x3C, 0x64});
  // 144 and 176 are the note-on 0x90 and control-change 0xB0 status bytes; the push after Stop
  // adds nothing before "ended".
  EXPECT_EQ(observer->lines, (std::vector<std::string>{"take 2 devices", "recording", "lost 1", "stored 0 144",
                                                       "stored 0 176", "ended"}));
}

// With the defaults: "on" takes off 10 ms output + 3 ms input + 1.5 ms offset = 14.5 ms; noClick
// drops the output latency, leaving 4.5 ms; 10 ms - 14.5 ms is below zero and lands at 0; a -2 ms
// offset adds 2 ms.
TEST(TakeTime, CompensationMovesStampsEarlierAndNeverBeforeTheStart) {
  const Config on{.Take = {.Metronome = true}, .LatencyCompensation = true, .LatencyOffsetMs = 1.5};
  Config noClick = on;
  noClick.Take.Metronome = false;
  Config off = on;
  off.LatencyCompensation = false;
  Config later;
  later.LatencyOffsetMs = -2;
  struct Case {
    const char* name;
    std::chrono::nanoseconds stamp, in, out;
    Config cfg;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"output, input and offset subtract", 1s, 3ms, 10ms, on, 1s - 14'500us},
      {"without a click the output does not count", 1s, 3ms, 10ms, noClick, 1s - 4'500us},
      {"compensation off keeps the stamp", 1s, 3ms, 10ms, off, 1s},
      {"a corrected time before the start lands at 0", 10ms, 3ms, 10ms, on, 0ns},
      {"a stamp before the start lands at 0 uncorrected too", -2ms, 0ns, 0ns, off, 0ns},
      {"a negative offset moves later", 1s, 0ns, 0ns, later, 1s + 2ms},
  };
  for (const Case& c : cases) EXPECT_EQ(TakeTime(c.stamp, c.in, c.out, c.cfg), c.want) << c.name;
}

TEST_F(RecorderTest, StampsComeFromTheDriverWithEachPortsInputLatencySubtracted) {
  // Keys gets 4 ms of input latency and Pads none, so two messages stamped at the same instant
  // land 4 ms apart in the take.
  driver.SetInputLatency("Keys", 4ms);
  ASSERT_TRUE(rec->Start({"Keys", "Pads"}, kNoMetronome));
  ASSERT_TRUE(listening({"Keys", "Pads"}));
  rec->WaitCaptureStarts();
  const auto at = std::chrono::steady_clock::now() + 1s;
  driver.Push("Pads", {0x90, 0x3C, 0x64}, at);
  driver.Push("Keys", {0x90, 0x3E, 0x64}, at);
  driver.Push("Keys", {0x80, 0x3E, 0x00}, at + 250ms);
  // Without a metronome a stamp before the zero is not dropped but clamped to 0; it is the second
  // message stored on Pads.
  driver.Push("Pads", {0x80, 0x3C, 0x00}, at - 1h);  // stamped long before the take
  auto take = rec->Stop();
  ASSERT_TRUE(take);
  ASSERT_EQ(take->Tracks[0].size(), 2u);
  ASSERT_EQ(take->Tracks[1].size(), 2u);
  EXPECT_EQ(take->Tracks[0][1].Timestamp - take->Tracks[0][0].Timestamp, 250ms);
  EXPECT_EQ(take->Tracks[1][0].Timestamp - take->Tracks[0][0].Timestamp, 4ms);
  EXPECT_EQ(take->Tracks[1][1].Timestamp, 0ns);
}

TEST_F(RecorderTest, TheClicksOutputLatencyCountsOnlyWithTheMetronome) {
  // An hour of output latency takes any stamp in the test to 0, but only when the metronome is on;
  // without it the stamp stays above 0.
  sink.latency = std::chrono::nanoseconds(1h).count();  // larger than any stamp: it lands at 0
  for (bool metronome : {false, true}) {
    ASSERT_TRUE(rec->Start({"Keys"}, {.Take = {.BPM = 60, .TimeSigNum = 4, .Metronome = metronome}}));
    ASSERT_TRUE(listening({"Keys"}));
    rec->WaitCaptureStarts();
    driver.Push("Keys", {0x90, 0x3C, 0x64}, std::chrono::steady_clock::now() + 1s);
    auto take = rec->Stop();
    ASSERT_TRUE(take);
    ASSERT_EQ(take->Tracks[0].size(), 1u);
    EXPECT_EQ(take->Tracks[0][0].Timestamp == 0ns, metronome) << "metronome " << metronome;
  }
}

// Absolute ticks and bytes of a track's channel messages.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> channelEvents(const midi::smf::Track& track) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  for (const auto& e : midi::smf::testing::DecodeTrack(track.Data())) {
    if (e.Bytes[0] < 0xF0) out.push_back({e.Tick, e.Bytes});
  }
  return out;
}

// At 240 BPM a beat lasts 250 ms, so messages three and five beats after beat 0 land at 750 ms and
// 1250 ms. The times match with and without a count-in because the zero is beat 0 of the count-in
// too.
TEST_F(RecorderTest, TheTakesZeroIsTheMetronomesFirstBeatNotWhenItIsReported) {
  // 240 BPM: a beat of 250 ms, 480 ticks.
  for (int64_t countIn : {0, 1}) {
    // Declared before its Recorder in this scope, so it is destroyed after the Recorder that
    // points to it.
    CountingSink fresh;  // outlives its Recorder
    auto rec = Recorder::New(&fresh, capture::Options{.PollInterval = 50ms, .Driver = &driver});
    ASSERT_TRUE(rec->Start({"Keys"}, {.Take = {.BPM = 240, .TimeSigNum = 4, .TimeSigDenom = 4, .Metronome = true},
                                      .CountInBars = countIn}));
    const auto beat0 = fresh.WaitFirstDue();
    ASSERT_TRUE(beat0);
    ASSERT_TRUE(listening({"Keys"}));
    driver.Push("Keys", {0x90, 0x3C, 0x64}, *beat0 + 3 * 250ms);
    driver.Push("Keys", {0x80, 0x3C, 0x00}, *beat0 + 5 * 250ms);
    auto take = rec->Stop();
    ASSERT_TRUE(take);
    ASSERT_EQ(take->Tracks[0].size(), 2u) << "count-in " << countIn;
    EXPECT_EQ(take->Tracks[0][0].Timestamp, 750ms) << "count-in " << countIn;
    EXPECT_EQ(take->Tracks[0][1].Timestamp, 1250ms) << "count-in " << countIn;
  }
}

// With 480 ticks a beat, the downbeat falls at tick 1920; the pickup, 200 ms = 384 ticks earlier,
// lands at 1536, and the note-off, one beat after the downbeat, at 2400.
TEST_F(RecorderTest, ACountInIsTheFilesFirstBarWithItsPickupNotesAndClicks) {
  // 240 BPM in 4/4: bar 1 (the count-in) lasts 1 s, 1920 ticks; 0.2 s is 384.
  CountingSink fresh;  // outlives its Recorder
  auto rec = Recorder::New(&fresh, capture::Options{.PollInterval = 50ms, .Driver = &driver});
  ASSERT_TRUE(rec->Start(
      {"Keys"}, {.Take = {.BPM = 240, .TimeSigNum = 4, .TimeSigDenom = 4, .Metronome = true, .MetronomeTrack = true},
                 .CountInBars = 1}));
  const auto beat0 = fresh.WaitFirstDue();
  ASSERT_TRUE(beat0);
  ASSERT_TRUE(listening({"Keys"}));
  const auto downbeat = *beat0 + 1s;
  driver.Push("Keys", {0x90, 0x3C, 0x64}, downbeat - 200ms);  // a pickup held across the downbeat
  driver.Push("Keys", {0x80, 0x3C, 0x00}, downbeat + 250ms);
  auto take = rec->Stop();
  ASSERT_TRUE(take);
  const auto song = smfexport::buildSMF(*take);
  // Track 1 holds the Keys device and track 2 the metronome track that MetronomeTrack asks for.
  ASSERT_EQ(song.Tracks.size(), 3u);
  using Events = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
  EXPECT_EQ(channelEvents(song.Tracks[1]),
            (Events{{1920 - 384, {0x90, 0x3C, 0x64}}, {1920 + 480, {0x80, 0x3C, 0x00}}}));
  // The metronome track clicks through the count-in from tick 0.
  const auto clicks = channelEvents(song.Tracks[2]);
  ASSERT_GE(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].first, 0u);
  // 0x99 is a note-on on MIDI channel 10, the percussion channel, and the first click sits on tick
  // 0, where the count-in begins.
  EXPECT_EQ(clicks[0].second[0], 0x99);
}

}  // namespace
}  // namespace veltro::recorder
