// A whole take through the Recorder on real ports: a private JACK server,
// virtual sender ports, the RtMidi driver on its JACK backend and the native
// one. Each take is judged against a witness client of the test's own
// listening to the same senders: on a busy machine the server drops cycles,
// and a client kept from one loses its events, so a take that differs is
// taken again only when the witness saw an xrun.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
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
#include "midi_witness.hpp"
#include "recorder/recorder.hpp"
#include "temp_dir.hpp"

namespace veltro::recorder {
namespace {

using namespace std::chrono_literals;
using veltro::testing::BytesOf;
using veltro::testing::Differs;
using veltro::testing::JackServer;
using veltro::testing::Judged;
using veltro::testing::MidiSender;
using veltro::testing::MidiWitness;
using veltro::testing::TakeUntilSteady;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::vector<Bytes> bytesOf(const std::vector<model::RecordedEvent>& track) {
  std::vector<Bytes> out;
  for (const auto& e : track) out.emplace_back(e.Message.begin(), e.Message.end());
  return out;
}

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
  const std::vector<std::string> ports = {keys->FullName(), pads->FullName()};
  const Config cfg{.Take = {.BPM = 240, .TimeSigNum = 4, .TimeSigDenom = 4, .Metronome = true}, .CountInBars = 1};
  // The count-in's note, then notes 100 ms apart alternating between the
  // senders, then the first one's note off.
  const std::vector<Bytes> sent[] = {
      {{0x90, 0x30, 0x40}, {0x90, 60, 0x64}, {0x90, 62, 0x64}, {0x90, 64, 0x64}, {0x80, 0x3C, 0x40}},
      {{0x90, 61, 0x64}, {0x90, 63, 0x64}, {0x90, 65, 0x64}}};

  EXPECT_EQ(TakeUntilSteady([&] {
              // Listening before the take starts, so it hears all of it.
              auto witness = MidiWitness::Open(ports, "recorder-witness");
              if (!witness) return Judged{"no witness"};
              CountingSink sink;
              auto rec = Recorder::New(&sink, capture::Options{.Driver = &driver});
              std::atomic<int> countInBeats{0};
              Callbacks cb;
              cb.OnBeat = [&](int64_t, bool, bool countIn) {
                if (countIn) ++countInBeats;
              };
              rec->SetCallbacks(cb);
              if (!rec->Start(ports, cfg)) return Judged{"the take did not start"};
              // A note during the count-in is kept, in the take's first bar;
              // one before its first click would be left out. A beat is
              // reported once due.
              rec->WaitCaptureStarts();
              if (!waitUntil([&] { return countInBeats.load() >= 1; })) return Judged{"the count-in did not begin"};
              keys->Send(sent[0][0]);
              if (!waitUntil([&] { return rec->State() == model::StateRecording; })) {
                return Judged{"the count-in did not end"};
              }
              EXPECT_EQ(countInBeats.load(), 4);
              rec->WaitCaptureStarts();
              for (int i = 0; i < 6; ++i) {
                (i % 2 == 0 ? keys : pads)->Send(sent[i % 2][i / 2 + (i % 2 == 0 ? 1 : 0)]);
                std::this_thread::sleep_for(100ms);
              }
              keys->Send(sent[0][4]);
              witness->WaitFor({sent[0].size(), sent[1].size()}, 20s);
              std::this_thread::sleep_for(200ms);

              auto take = rec->Stop();
              if (!take) return Judged{"no take"};
              EXPECT_EQ(take->Devices.size(), 2u);
              if (take->Devices.size() != 2u || take->Tracks.size() < 2u) return Judged{"not two devices"};
              EXPECT_EQ(take->Devices[0].Name, "keys:out");
              EXPECT_EQ(take->Devices[1].Name, "pads:out");
              EXPECT_FALSE(take->Devices[0].Disconnected);
              const bool faltered = witness->Xruns() > 0;
              const std::vector<MidiWitness::Heard> heard[] = {witness->HeardFrom(0), witness->HeardFrom(1)};
              std::string differences;
              for (int p = 0; p < 2; ++p) {
                differences += Differs(ports[p] + " in the take", bytesOf(take->Tracks[p]), BytesOf(heard[p])) +
                               Differs(ports[p] + " as the witness heard it", BytesOf(heard[p]), sent[p]);
              }
              if (!differences.empty()) return Judged{differences, faltered};
              EXPECT_EQ(take->Devices[0].NoteCount, 5);

              // The played notes in the order they were played, each beside
              // what the witness heard of it.
              std::vector<model::RecordedEvent> notes;
              std::vector<MidiWitness::Heard> heardNotes;
              for (int i = 0; i < 6; ++i) {
                const std::size_t k = i / 2 + (i % 2 == 0 ? 1 : 0);
                notes.push_back(take->Tracks[i % 2][k]);
                heardNotes.push_back(heard[i % 2][k]);
              }
              EXPECT_LT(take->Tracks[0][0].Timestamp, notes[0].Timestamp);
              // The take begins with the count-in bar (1 s): the recorded
              // notes follow it.
              EXPECT_GE(notes[0].Timestamp, 1s);
              // Their spacing is the one JACK delivered them with, in frames.
              // One JACK period is 5.8 ms; the bound leaves room for a busy
              // machine.
              for (int i = 1; i < 6; ++i) {
                const std::chrono::duration<double> recorded = notes[i].Timestamp - notes[0].Timestamp;
                const double delivered =
                    MidiWitness::FrameSecondsBetween(heardNotes[0], heardNotes[i], witness->SampleRate());
                if (std::abs(recorded.count() - delivered) >= 0.025) {
                  differences += "note " + std::to_string(i) + " recorded " + std::to_string(recorded.count()) +
                                 " s after the first, delivered " + std::to_string(delivered) + " s after it\n";
                }
              }
              // The count-in's downbeat and the first recorded bar's.
              EXPECT_GE(sink.accented.load(), 2);
              return Judged{differences, faltered};
            }),
            "");
}

// Notes (note on, note off) with the given keys, sent one after the other.
void play(MidiSender& sender, std::vector<uint8_t> keys) {
  for (uint8_t key : keys) {
    ASSERT_TRUE(sender.Send({0x90, key, 0x64}));
    ASSERT_TRUE(sender.Send({0x80, key, 0x40}));
    std::this_thread::sleep_for(10ms);
  }
}

// One take in which keys leave and come back and drums appear, on a server of
// its own, judged against witnesses of every sender's presence.
Judged devicesTake() {
  auto server = JackServer::Start();
  if (!server) return {"no JACK server"};
  auto keys = MidiSender::Open("keys", "out");
  auto pads = MidiSender::Open("pads", "out");
  if (!keys || !pads) return {"no senders"};
  auto driver = midi::drivers::jackdrv::Driver::Open("veltro-test");
  if (!driver) return {driver.error().Text()};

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

  if (!rec->Start({"keys:out", "pads:out"}, Config{})) return {"the take did not start"};
  rec->WaitCaptureStarts();
  if (!waitUntil([&] { return veltro::testing::AllConnected({"keys:out", "pads:out"}); })) return {"not connected"};
  auto first = MidiWitness::Open({"keys:out", "pads:out"}, "witness-1");
  if (!first) return {"no witness"};

  play(*keys, {60, 61});
  play(*pads, {70});
  first->WaitFor({4, 2}, 20s);
  std::this_thread::sleep_for(100ms);
  keys.reset();  // unplugged
  if (!waitUntil([&] { return toldNow().size() >= 1; })) return {"the keys' leaving was not told"};
  play(*pads, {71});
  keys = MidiSender::Open("keys", "out");  // plugged back under the same name
  if (!keys) return {"no keys again"};
  if (!waitUntil([&] { return toldNow().size() >= 2; })) return {"the keys' return was not told"};
  if (!waitUntil([&] { return veltro::testing::AllConnected({"keys:out"}); })) return {"keys not connected again"};
  auto back = MidiWitness::Open({"keys:out"}, "witness-2");
  if (!back) return {"no witness"};
  play(*keys, {62, 63});
  auto drums = MidiSender::Open("drums", "out");  // plugged in during the take
  if (!drums) return {"no drums"};
  if (!waitUntil([&] { return toldNow().size() >= 3; })) return {"the drums were not told"};
  if (!waitUntil([&] { return veltro::testing::AllConnected({"drums:out"}); })) return {"drums not connected"};
  auto appeared = MidiWitness::Open({"drums:out"}, "witness-3");
  if (!appeared) return {"no witness"};
  play(*drums, {36, 38});
  play(*pads, {72});
  first->WaitFor({4, 6}, 20s);
  back->WaitFor({4}, 20s);
  appeared->WaitFor({4}, 20s);
  std::this_thread::sleep_for(200ms);

  journal->Flush();
  const auto journalPath = journal->PathOf(*journal->Current());
  auto recovered = journal::Recover(journalPath);

  auto take = rec->Stop();
  if (!take) return {"no take"};
  EXPECT_EQ(toldNow(), (std::vector<std::string>{"lost 0", "back 0", "new 2 drums:out"}));
  EXPECT_EQ(take->Devices.size(), 3u);
  if (take->Devices.size() != 3u || take->Tracks.size() < 3u) return {"not three devices"};
  EXPECT_EQ(take->Devices[2].Name, "drums:out");
  for (const auto& d : take->Devices) EXPECT_FALSE(d.Disconnected) << d.Name;

  // Every message the witnesses heard, and only those, in its sender's track.
  auto played = [](std::vector<uint8_t> keys) {
    std::vector<Bytes> out;
    for (uint8_t key : keys) {
      out.push_back({0x90, key, 0x64});
      out.push_back({0x80, key, 0x40});
    }
    return out;
  };
  std::vector<Bytes> heardKeys = BytesOf(first->HeardFrom(0));
  for (const Bytes& m : BytesOf(back->HeardFrom(0))) heardKeys.push_back(m);
  const std::vector<Bytes> heard[] = {heardKeys, BytesOf(first->HeardFrom(1)), BytesOf(appeared->HeardFrom(0))};
  const std::vector<Bytes> sent[] = {played({60, 61, 62, 63}), played({70, 71, 72}), played({36, 38})};
  std::string differences;
  for (std::size_t t = 0; t < 3; ++t) {
    const std::string name = take->Devices[t].Name;
    differences += Differs(name + " in the take", bytesOf(take->Tracks[t]), heard[t]) +
                   Differs(name + " as the witnesses heard it", heard[t], sent[t]);
  }
  const bool faltered = first->Xruns() > 0 || back->Xruns() > 0 || appeared->Xruns() > 0;

  // A crash now would give the same take back from the journal.
  EXPECT_TRUE(recovered) << recovered.error().Text();
  if (recovered) {
    EXPECT_EQ(recovered->Devices.size(), 3u);
    for (std::size_t i = 0; i < std::min<std::size_t>(3, recovered->Devices.size()); ++i) {
      EXPECT_EQ(recovered->Devices[i].Name, take->Devices[i].Name);
      EXPECT_EQ(recovered->Devices[i].Disconnected, take->Devices[i].Disconnected);
      differences +=
          Differs(take->Devices[i].Name + " in the journal", bytesOf(recovered->Tracks[i]), bytesOf(take->Tracks[i]));
    }
  }
  rec.reset();
  journal.reset();
  return {differences, faltered};
}

TEST(RecorderOnJack, DevicesThatComeBackOrAppearRecordIntoTheirOwnTracksAndTheJournalKeepsThem) {
  EXPECT_EQ(TakeUntilSteady(devicesTake), "");
}

TEST(RecorderOnJack, AStopRightAfterANoteKeepsItWhileTheDriversThreadIsHeldUp) {
  auto server = JackServer::Start();
  ASSERT_TRUE(server);
  auto busy = veltro::testing::FrameSender::Open("busy");
  auto keys = veltro::testing::FrameSender::Open("keys");
  ASSERT_TRUE(busy && keys);
  auto driver = midi::drivers::jackdrv::Driver::Open("veltro-test");
  ASSERT_TRUE(driver) << driver.error().Text();

  // A listen of the test's own on another port holds the driver's thread up
  // in its first message, as a busy machine would.
  std::atomic<bool> held{false};
  midi::drivers::StopFunc stopHolding;
  {
    auto ins = (*driver)->Ins();
    ASSERT_TRUE(ins);
    for (const auto& in : *ins) {
      if (in->String() != busy->FullName()) continue;
      ASSERT_TRUE(in->Open());
      auto stop = in->Listen(
          [&held](const midi::drivers::Received&) {
            if (held.exchange(true)) return;
            std::this_thread::sleep_for(500ms);
          },
          {});
      ASSERT_TRUE(stop);
      stopHolding = *stop;
    }
  }
  ASSERT_TRUE(stopHolding);
  (*driver)->Settle();

  auto rec = Recorder::New(nullptr, capture::Options{.Driver = driver->get()});
  ASSERT_TRUE(rec->Start({keys->FullName()}, Config{}));
  rec->WaitCaptureStarts();
  ASSERT_FALSE(busy->SendInOneCycle({{0, {0x90, 40, 1}}}, 5s).empty());
  ASSERT_TRUE(waitUntil([&] { return held.load(); }));
  ASSERT_FALSE(keys->SendInOneCycle({{0, {0x90, 62, 100}}}, 5s).empty());
  const auto take = rec->Stop();
  stopHolding();

  ASSERT_TRUE(take);
  EXPECT_EQ(bytesOf(take->Tracks[0]), (std::vector<Bytes>{{0x90, 62, 100}}));
}

}  // namespace
}  // namespace veltro::recorder
