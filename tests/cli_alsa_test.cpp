// veltro-rec on the ALSA sequencer, run inside the guest where the sound
// drivers are: the snd-virmidi card's four devices stand in for keyboards,
// fed through their raw devices by one writer; unbinding its driver unplugs
// them all at once; a sequencer client of the test's own comes and goes.
// With no JACK server running, veltro-rec takes the sequencer through RtMidi.

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "alsa_devices.hpp"
#include "cli_support.hpp"
#include "journal/recovery.hpp"

namespace veltro::testing {
namespace {

using namespace std::chrono_literals;

// The ports of the guest's sequencer as veltro-rec names them: snd-seq-dummy's
// through port and the virmidi card's four devices.
const std::string kThrough = "Midi Through:Midi Through Port-0";
const std::string kVirmidi[] = {
    "Virtual Raw MIDI 0-0:VirMIDI 0-0",
    "Virtual Raw MIDI 0-1:VirMIDI 0-1",
    "Virtual Raw MIDI 0-2:VirMIDI 0-2",
    "Virtual Raw MIDI 0-3:VirMIDI 0-3",
};

// The name of the test's client "keys" and its port "out" as users know it,
// whatever number the sequencer gave the client.
std::string keysName(const SeqSender&) { return "keys:out"; }

std::string lostLine(const std::string& port) { return "lost \"" + port + "\"; recording goes on"; }
std::string backLine(const std::string& port) { return "back \"" + port + "\"; recording on into its track"; }
std::string newLine(const std::string& port) { return "new \"" + port + "\"; recording into a track of its own"; }

// Each track of a file as mido reads it, one a line: its name and its notes.
std::string notesByTrack(const MidiFileView& file) {
  std::string text;
  for (const FileTrack& t : file.tracks) {
    text += t.name;
    for (std::size_t i = 0; i < t.events.size(); ++i) {
      text += (i == 0 ? ": " : ", ") + t.events[i].type + " " + std::to_string(t.events[i].note);
    }
    text += "\n";
  }
  return text;
}

// A file as midicsv prints it, split into its records' fields.
struct Csv {
  std::vector<std::vector<std::string>> records;

  // Every record with its time left out, one a line: the whole file but for
  // when things happened.
  std::string Untimed() const {
    std::string text;
    for (const auto& r : records) {
      for (std::size_t f = 0; f < r.size(); ++f) {
        if (f == 1) continue;
        text += (f == 0 ? "" : ", ") + r[f];
      }
      text += "\n";
    }
    return text;
  }
  // The track's channel and system-exclusive records' times in seconds,
  // from the file's tempo.
  std::vector<double> Seconds(int track) const {
    double perTick = 0;
    for (const auto& r : records) {
      if (r.size() > 5 && r[2] == "Header") perTick = 0.5 / std::stod(r[5]);
      if (r.size() > 3 && r[2] == "Tempo") perTick *= std::stod(r[3]) / 500000;
    }
    std::vector<double> seconds;
    for (const auto& r : records) {
      const bool message = r.size() > 2 && (r[2].ends_with("_c") || r[2] == "System_exclusive");
      if (message && std::stoi(r[0]) == track) seconds.push_back(std::stod(r[1]) * perTick);
    }
    return seconds;
  }
};

std::optional<Csv> readCsv(const std::string& path) {
  auto child = Child::Spawn({"/usr/bin/midicsv", path});
  if (!child || child->Wait(60s) != 0) return std::nullopt;
  Csv csv;
  for (const std::string& line : splitLines(child->Stdout())) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ',');) fields.push_back(f.substr(f.find_first_not_of(' ')));
    csv.records.push_back(fields);
  }
  return csv;
}

class VeltroRecAlsa : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InGuest()) GTEST_SKIP() << "needs the sound drivers' guest: tests/guest/run-in-guest";
    // Inherited by every veltro-rec this test starts.
    ::setenv("XDG_STATE_HOME", state_.Path().c_str(), 1);
  }
  void TearDown() override {
    // The next test finds the card as the guest booted with it.
    if (InGuest()) {
      EXPECT_EQ(RestoreVirmidi(), "");
    }
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Until the running take's journal holds count messages: veltro-rec has
  // them, whatever its threads do next. A stop signal sent earlier would
  // race what the sequencer already delivered.
  bool waitJournaled(std::size_t count) {
    const auto until = Clock::now() + 30s;
    std::size_t held = 0;
    while (Clock::now() < until) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(state_.Path() / "Veltro" / "takes", ec)) {
        if (auto take = journal::Recover(e.path())) {
          held = 0;
          for (const auto& track : take->Tracks) held += track.size();
          journaled_ = held;
          if (held >= count) return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the journal holds " << held << " messages, not " << count;
    return false;
  }

  // A take that stops at SIGINT, once veltro-rec says it records.
  std::unique_ptr<Child> startTake(const std::string& out) {
    auto child = Child::Spawn({kRec, "--bpm", "120", out});
    if (!child || !child->WaitForStderr("recording from", 60s)) {
      ADD_FAILURE() << "veltro-rec did not start recording: " << (child ? child->Stderr() : "");
      return nullptr;
    }
    return child;
  }

  // Once veltro-rec announced it with this line, sender plays note on
  // and off and leaves; returns once veltro-rec says the port is lost.
  void playThenLeave(Child& child, std::unique_ptr<SeqSender> sender, const std::string& announced, uint8_t note) {
    const std::string name = keysName(*sender);
    ASSERT_TRUE(child.WaitForStderr(announced, 30s)) << announced << "\n" << child.Stderr();
    const std::size_t before = journaled_;
    EXPECT_TRUE(sender->Send({0x90, note, 100}));
    EXPECT_TRUE(sender->Send({0x80, note, 0}));
    ASSERT_TRUE(waitJournaled(before + 2));
    sender.reset();
    ASSERT_TRUE(child.WaitForStderr(lostLine(name), 30s)) << child.Stderr();
  }

  TempDir dir_, state_;
  std::size_t journaled_ = 0;  // what waitJournaled last saw
};

TEST_F(VeltroRecAlsa, ListShowsTheThroughPortAndTheFourVirtualDevices) {
  const RunResult r = runRec({"--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(splitLines(r.out),
            (std::vector<std::string>{kThrough, kVirmidi[0], kVirmidi[1], kVirmidi[2], kVirmidi[3]}));
  EXPECT_EQ(ownLines(r.err), "");
}

// Every kind of channel message, on four devices at once, some of them in
// running status on the wire: the file holds each message, byte for byte, in
// its device's track, in the order written.
TEST_F(VeltroRecAlsa, ATakeFromFourDevicesKeepsEveryMessageWritten) {
  auto writer = RawWriter::Open();
  ASSERT_NE(writer, nullptr);
  const std::vector<RawWriter::Write> plan{
      {0, 0ms, {0x90, 60, 100}},
      {1, 40ms, {0xB1, 64, 127}},
      {2, 80ms, {0xC2, 5}},
      {3, 120ms, {0xE3, 0x00, 0x40}},
      {0, 200ms, {0x80, 60, 64}},
      {1, 240ms, {0x91, 48, 90}},
      {1, 260ms, {52, 91}},  // running status: a second note-on
      {2, 300ms, {0xD2, 77}},
      {3, 330ms, {0xA3, 62, 33}},
      {0, 400ms, {0x90, 72, 1}},
      {0, 420ms, {0x90, 72, 0}},  // a note-on of velocity 0 stays one
      {1, 500ms, {0x81, 48, 0, 52, 0}},
      {2, 560ms, {0xB2, 7, 100, 10, 64}},
      {3, 600ms, {0xE3, 0x7F, 0x7F}},
      {0, 700ms, {0x9F, 127, 127}},
      {0, 760ms, {0x8F, 127, 0}},
  };
  const std::string out = path("take.mid");
  auto child = Child::Spawn({kRec, "--bpm", "120", "--duration", "4", out});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("recording from", 60s)) << child->Stderr();
  const auto written = writer->Play(plan, RawWriter::Clock::now() + 100ms);
  ASSERT_EQ(child->Wait(120s), 0) << child->Stderr();
  for (const auto& w : written) ASSERT_TRUE(w.ok);

  const auto csv = readCsv(out);
  ASSERT_TRUE(csv.has_value());
  EXPECT_EQ(csv->Untimed(),
            "0, Header, 1, 6, 480\n"
            "1, Start_track\n"
            "1, Tempo, 500000\n"
            "1, Time_signature, 4, 2, 24, 8\n"
            "1, End_track\n"
            "2, Start_track\n"
            "2, Title_t, \"" +
                kThrough +
                "\"\n"
                "2, End_track\n"
                "3, Start_track\n"
                "3, Title_t, \"" +
                kVirmidi[0] +
                "\"\n"
                "3, Note_on_c, 0, 60, 100\n"
                "3, Note_off_c, 0, 60, 64\n"
                "3, Note_on_c, 0, 72, 1\n"
                "3, Note_on_c, 0, 72, 0\n"
                "3, Note_on_c, 15, 127, 127\n"
                "3, Note_off_c, 15, 127, 0\n"
                "3, End_track\n"
                "4, Start_track\n"
                "4, Title_t, \"" +
                kVirmidi[1] +
                "\"\n"
                "4, Control_c, 1, 64, 127\n"
                "4, Note_on_c, 1, 48, 90\n"
                "4, Note_on_c, 1, 52, 91\n"
                "4, Note_off_c, 1, 48, 0\n"
                "4, Note_off_c, 1, 52, 0\n"
                // The pedal still down at the take's end is let go there.
                "4, Control_c, 1, 64, 0\n"
                "4, End_track\n"
                "5, Start_track\n"
                "5, Title_t, \"" +
                kVirmidi[2] +
                "\"\n"
                "5, Program_c, 2, 5\n"
                "5, Channel_aftertouch_c, 2, 77\n"
                "5, Control_c, 2, 7, 100\n"
                "5, Control_c, 2, 10, 64\n"
                "5, End_track\n"
                "6, Start_track\n"
                "6, Title_t, \"" +
                kVirmidi[3] +
                "\"\n"
                "6, Pitch_bend_c, 3, 8192\n"
                "6, Poly_aftertouch_c, 3, 62, 33\n"
                "6, Pitch_bend_c, 3, 16383\n"
                "6, End_track\n"
                "0, End_of_file\n");

  // Each message's place in the file against when it was written, from the
  // first. RtMidi stamps a message when its thread hands it over, which an
  // emulated, busy machine delays by tens of milliseconds; this bound only
  // catches stamps from somewhere else (the take's start, the save).
  std::map<int, std::vector<double>> fileTimes;
  for (int track = 3; track <= 6; ++track) fileTimes[track] = csv->Seconds(track);
  std::map<int, std::size_t> next;
  std::map<int, uint8_t> status;  // each device's running status
  const double first = fileTimes[3].empty() ? 0 : fileTimes[3][0];
  double worst = 0;
  std::ostringstream listing;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const int track = plan[i].device + 3;
    const double writtenAt = std::chrono::duration<double>(written[i].before - written[0].before).count();
    for (std::size_t b = 0; b < plan[i].bytes.size();) {
      if (plan[i].bytes[b] >= 0x80) status[track] = plan[i].bytes[b++];
      const int kind = status[track] & 0xF0;
      b += kind == 0xC0 || kind == 0xD0 ? 1 : 2;
      if (next[track] >= fileTimes[track].size()) break;
      const double inFile = fileTimes[track][next[track]++] - first;
      worst = std::max(worst, std::abs(inFile - writtenAt));
      listing << "write " << i << ": written at " << writtenAt << " s, in the file at " << inFile << " s\n";
    }
  }
  EXPECT_LT(worst, 0.5) << listing.str();
  std::printf("stamp error on the ALSA sequencer through RtMidi: up to %.1f ms\n", worst * 1000);
}

// The card unplugged in the middle of a take and plugged back: each of its
// ports is lost, then comes back into its own track, and every note played
// while it was there is in the file.
TEST_F(VeltroRecAlsa, ACardUnpluggedAndPluggedBackKeepsItsTracksAndNotes) {
  auto writer = RawWriter::Open();
  ASSERT_NE(writer, nullptr);
  const std::string out = path("take.mid");
  auto child = startTake(out);
  ASSERT_NE(child, nullptr);
  auto played = writer->Play({{0, 0ms, {0x90, 60, 100}}, {1, 20ms, {0x90, 64, 100}}, {0, 100ms, {0x80, 60, 0}}},
                             RawWriter::Clock::now());

  // The card waits for its devices to be closed before it goes.
  writer.reset();
  ASSERT_EQ(PlugVirmidi(false), "");
  for (const auto& port : kVirmidi) ASSERT_TRUE(child->WaitForStderr(lostLine(port), 30s)) << child->Stderr();
  ASSERT_EQ(PlugVirmidi(true), "");
  for (const auto& port : kVirmidi) ASSERT_TRUE(child->WaitForStderr(backLine(port), 30s)) << child->Stderr();
  writer = RawWriter::Open();
  ASSERT_NE(writer, nullptr);
  const auto playedAfter = writer->Play(
      {{1, 0ms, {0x80, 64, 0}}, {0, 20ms, {0x90, 67, 100}}, {0, 100ms, {0x80, 67, 0}}}, RawWriter::Clock::now());
  played.insert(played.end(), playedAfter.begin(), playedAfter.end());
  for (const auto& w : played) ASSERT_TRUE(w.ok);
  ASSERT_TRUE(waitJournaled(6));
  child->Signal(SIGINT);
  ASSERT_EQ(child->Wait(120s), 0) << child->Stderr();

  const auto file = readMidiFile(out);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(notesByTrack(*file), "\n" + kThrough + "\n" + kVirmidi[0] +
                                     ": note_on 60, note_off 60, note_on 67, note_off 67\n" + kVirmidi[1] +
                                     ": note_on 64, note_off 64\n" + kVirmidi[2] + "\n" + kVirmidi[3] + "\n")
      << child->Stderr();
}

// A sequencer client that appears during a take and leaves, as a software
// instrument started and quit: announced new, then lost, and what it played
// is in its track.
TEST_F(VeltroRecAlsa, AClientThatComesAndLeavesIsRecordedIntoATrackOfItsOwn) {
  const std::string out = path("take.mid");
  auto child = startTake(out);
  ASSERT_NE(child, nullptr);
  auto sender = SeqSender::Open("keys", "out");
  ASSERT_NE(sender, nullptr);
  const std::string keys = keysName(*sender);
  ASSERT_NO_FATAL_FAILURE(playThenLeave(*child, std::move(sender), newLine(keys), 60));
  child->Signal(SIGINT);
  ASSERT_EQ(child->Wait(120s), 0) << child->Stderr();

  const auto file = readMidiFile(out);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(notesByTrack(*file), "\n" + kThrough + "\n" + kVirmidi[0] + "\n" + kVirmidi[1] + "\n" + kVirmidi[2] + "\n" +
                                     kVirmidi[3] + "\n" + keys + ": note_on 60, note_off 60\n")
      << child->Stderr();
}

// The same client started again: back, and recorded on into its track.
// Disabled: RtMidi names a port after its client's number, and the
// sequencer gives a client that comes back the lowest number free, which
// the program's own RtMidi clients may have taken meanwhile; the port then
// comes back as a new one. A driver that knows ports by their names, with
// the number only to tell identical ones apart, enables it.
TEST_F(VeltroRecAlsa, AClientThatComesBackIsRecordedOnIntoItsTrack) {
  const std::string out = path("take.mid");
  auto child = startTake(out);
  ASSERT_NE(child, nullptr);
  auto sender = SeqSender::Open("keys", "out");
  ASSERT_NE(sender, nullptr);
  const std::string keys = keysName(*sender);
  ASSERT_NO_FATAL_FAILURE(playThenLeave(*child, std::move(sender), newLine(keys), 60));
  sender = SeqSender::Open("keys", "out");
  ASSERT_NE(sender, nullptr);
  ASSERT_NO_FATAL_FAILURE(playThenLeave(*child, std::move(sender), backLine(keys), 62));
  child->Signal(SIGINT);
  ASSERT_EQ(child->Wait(120s), 0) << child->Stderr();

  const auto file = readMidiFile(out);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(notesByTrack(*file), "\n" + kThrough + "\n" + kVirmidi[0] + "\n" + kVirmidi[1] + "\n" + kVirmidi[2] + "\n" +
                                     kVirmidi[3] + "\n" + keys + ": note_on 60, note_off 60, note_on 62, note_off 62\n")
      << child->Stderr();
}

}  // namespace
}  // namespace veltro::testing
