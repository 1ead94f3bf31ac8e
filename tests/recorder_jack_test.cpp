// A whole take through the Recorder on real ports: a private JACK server,
// virtual sender ports, the RtMidi driver on its JACK backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jack_ports.hpp"
#include "jack_server.hpp"
#include "journal/journal.hpp"
#include "journal/recovery.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "recorder/recorder.hpp"
#include "temp_dir.hpp"

namespace veltro::recorder {
namespace {

using namespace std::chrono_literals;
using veltro::testing::JackServer;
using veltro::testing::MidiSender;
using Clock = std::chrono::steady_clock;

class CountingSink : public metronome::AudioSink {
 public:
  void PlayClick(bool accent, TimePoint) override { (accent ? accented : plain)++; }
  std::atomic<int> accented{0}, plain{0};
};

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(RecorderOnJack, CountsInOneBarThenRecordsEverySenderWithItsTiming) {
  auto server = JackServer::Start();
  ASSERT_NE(server, nullptr);
  auto keys = MidiSender::Open("keys", "out");
  auto pads = MidiSender::Open("pads", "out");
  ASSERT_TRUE(keys && pads);

  midi::drivers::rtmididrv::Driver driver(midi::drivers::rtmididrv::Api::Jack);
  CountingSink sink;
  auto rec = Recorder::New(&sink, capture::Options{.Driver = &driver});
  std::atomic<int> beats{0}, countInBeats{0};
  std::atomic<Clock::time_point> recordingAt{};
  Callbacks cb;
  cb.OnBeat = [&](int64_t, bool, bool countIn) {
    ++beats;
    if (countIn) ++countInBeats;
  };
  cb.OnStateChange = [&](model::RecordState s) {
    if (s == model::StateRecording) recordingAt = Clock::now();
  };
  rec->SetCallbacks(cb);

  const std::vector<std::string> ports = {keys->FullName(), pads->FullName()};
  const Config cfg{.Take = {.BPM = 240, .TimeSigNum = 4, .TimeSigDenom = 4, .Metronome = true}, .CountInBars = 1};
  ASSERT_TRUE(rec->Start(ports, cfg));
  // A note during the count-in is kept, in the take's first bar.
  rec->WaitCaptureStarts();
  keys->Send({0x90, 0x30, 0x40});
  ASSERT_TRUE(waitUntil([&] { return rec->State() == model::StateRecording; }));
  EXPECT_EQ(countInBeats.load(), 4);
  rec->WaitCaptureStarts();

  // Notes 100 ms apart, alternating between the senders; what matters is the
  // spacing the take records, not the sleep's accuracy, so the send instants
  // are measured.
  std::vector<Clock::time_point> sentAt;
  for (int i = 0; i < 6; ++i) {
    auto& s = (i % 2 == 0) ? keys : pads;
    sentAt.push_back(Clock::now());
    ASSERT_TRUE(s->Send({0x90, static_cast<uint8_t>(60 + i), 0x64}));
    std::this_thread::sleep_for(100ms);
  }
  keys->Send({0x80, 0x3C, 0x40});
  std::this_thread::sleep_for(200ms);

  auto take = rec->Stop();
  ASSERT_TRUE(take);
  ASSERT_EQ(take->Devices.size(), 2u);
  EXPECT_EQ(take->Devices[0].Name, "keys:out");
  EXPECT_EQ(take->Devices[1].Name, "pads:out");
  EXPECT_FALSE(take->Devices[0].Disconnected);
  ASSERT_EQ(take->Tracks[0].size(), 5u);
  ASSERT_EQ(take->Tracks[1].size(), 3u);
  EXPECT_EQ(take->Devices[0].NoteCount, 5);
  EXPECT_EQ(take->Tracks[0][0].Message, (midi::Message{0x90, 0x30, 0x40}));

  std::vector<model::RecordedEvent> notes;
  for (int i = 0; i < 6; ++i) notes.push_back(take->Tracks[i % 2][i / 2 + (i % 2 == 0 ? 1 : 0)]);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(notes[i].Message, (midi::Message{0x90, static_cast<uint8_t>(60 + i), 0x64})) << i;
  }
  EXPECT_EQ(take->Tracks[0][4].Message, (midi::Message{0x80, 0x3C, 0x40}));
  EXPECT_LT(take->Tracks[0][0].Timestamp, notes[0].Timestamp);
  // The take begins with the count-in bar (1 s): the recorded notes follow it.
  EXPECT_GE(notes[0].Timestamp, 1s);
  // One JACK period is 5.8 ms; the bound leaves room for a busy machine.
  for (int i = 1; i < 6; ++i) {
    const auto recorded = notes[i].Timestamp - notes[0].Timestamp;
    const auto sent = sentAt[i] - sentAt[0];
    EXPECT_LT(std::chrono::abs(recorded - sent), 25ms) << "note " << i;
  }
  EXPECT_GE(notes[0].Timestamp, 0ns);
  EXPECT_GE(sink.accented.load(), 2);  // the count-in's downbeat and the first recorded bar's
}

// Notes (note on, note off) with the given keys, sent one after the other.
void play(MidiSender& sender, std::vector<uint8_t> keys) {
  for (uint8_t key : keys) {
    ASSERT_TRUE(sender.Send({0x90, key, 0x64}));
    ASSERT_TRUE(sender.Send({0x80, key, 0x40}));
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<uint8_t> keysOf(const std::vector<model::RecordedEvent>& track) {
  std::vector<uint8_t> keys;
  for (const auto& e : track) {
    if (e.Message.size() == 3 && (e.Message[0] & 0xF0) == 0x90) keys.push_back(e.Message[1]);
  }
  return keys;
}

TEST(RecorderOnJack, DevicesThatComeBackOrAppearRecordIntoTheirOwnTracksAndTheJournalKeepsThem) {
  auto server = JackServer::Start();
  ASSERT_NE(server, nullptr);
  auto keys = MidiSender::Open("keys", "out");
  auto pads = MidiSender::Open("pads", "out");
  ASSERT_TRUE(keys && pads);
  auto driver = midi::drivers::jackdrv::Driver::Open("veltro-test");
  ASSERT_TRUE(driver) << driver.error().Text();

  const veltro::testing::TempDir temp;
  const auto dir = temp / "devices-journal";
  auto journal = journal::Journal::New({.Dir = dir, .OnFailure = {}});
  auto rec = Recorder::New(nullptr, capture::Options{.PollInterval = 50ms, .Driver = driver->get()});
  rec->SetTakeObserver(journal);
  std::mutex mu;
  std::vector<std::string> told;
  auto tell = [&](std::string line) {
    std::lock_guard lock(mu);
    told.push_back(std::move(line));
  };
  auto toldNow = [&] {
    std::lock_guard lock(mu);
    return told;
  };
  Callbacks cb;
  cb.OnDeviceDisconnected = [&](int64_t d) { tell("lost " + std::to_string(d)); };
  cb.OnDeviceBack = [&](int64_t d) { tell("back " + std::to_string(d)); };
  cb.OnDeviceAdded = [&](int64_t d, const std::string& name) { tell("new " + std::to_string(d) + " " + name); };
  rec->SetCallbacks(cb);

  ASSERT_TRUE(rec->Start({"keys:out", "pads:out"}, Config{}));
  rec->WaitCaptureStarts();
  ASSERT_TRUE(waitUntil([&] { return veltro::testing::AllConnected({"keys:out", "pads:out"}); }));

  play(*keys, {60, 61});
  play(*pads, {70});
  std::this_thread::sleep_for(100ms);
  keys.reset();  // unplugged
  ASSERT_TRUE(waitUntil([&] { return toldNow().size() >= 1; }));
  play(*pads, {71});
  keys = MidiSender::Open("keys", "out");  // plugged back under the same name
  ASSERT_TRUE(keys);
  ASSERT_TRUE(waitUntil([&] { return toldNow().size() >= 2; }));
  ASSERT_TRUE(waitUntil([&] { return veltro::testing::AllConnected({"keys:out"}); }));
  play(*keys, {62, 63});
  auto drums = MidiSender::Open("drums", "out");  // plugged in during the take
  ASSERT_TRUE(drums);
  ASSERT_TRUE(waitUntil([&] { return toldNow().size() >= 3; }));
  ASSERT_TRUE(waitUntil([&] { return veltro::testing::AllConnected({"drums:out"}); }));
  play(*drums, {36, 38});
  play(*pads, {72});
  std::this_thread::sleep_for(200ms);

  journal->Flush();
  const auto journalPath = journal->PathOf(*journal->Current());
  auto recovered = journal::Recover(journalPath);

  auto take = rec->Stop();
  ASSERT_TRUE(take);
  EXPECT_EQ(toldNow(), (std::vector<std::string>{"lost 0", "back 0", "new 2 drums:out"}));
  ASSERT_EQ(take->Devices.size(), 3u);
  EXPECT_EQ(take->Devices[2].Name, "drums:out");
  for (const auto& d : take->Devices) EXPECT_FALSE(d.Disconnected) << d.Name;
  EXPECT_EQ(keysOf(take->Tracks[0]), (std::vector<uint8_t>{60, 61, 62, 63}));
  EXPECT_EQ(keysOf(take->Tracks[1]), (std::vector<uint8_t>{70, 71, 72}));
  EXPECT_EQ(keysOf(take->Tracks[2]), (std::vector<uint8_t>{36, 38}));

  // A crash now would give the same take back from the journal.
  ASSERT_TRUE(recovered) << recovered.error().Text();
  ASSERT_EQ(recovered->Devices.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recovered->Devices[i].Name, take->Devices[i].Name);
    EXPECT_EQ(recovered->Devices[i].Disconnected, take->Devices[i].Disconnected);
    EXPECT_EQ(keysOf(recovered->Tracks[i]), keysOf(take->Tracks[i])) << i;
  }
  rec.reset();
  journal.reset();
}

}  // namespace
}  // namespace veltro::recorder
