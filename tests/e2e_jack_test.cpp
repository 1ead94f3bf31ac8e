// The whole program on a private JACK server: the real window, recorder,
// RtMidi capture and audio output. Two sender ports play notes during a take
// that is started and stopped through the window's buttons, and the file it
// saves is read back by mido.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture.hpp"
#include "export/export.hpp"
#include "jack_ports.hpp"
#include "jack_server.hpp"
#include "metronome/audio_output.hpp"
#include "midi/drivers/jack/driver.hpp"
#include "midi_witness.hpp"
#include "recorder/recorder.hpp"
#include "temp_dir.hpp"
#include "ui/app.hpp"
#include "ui/app_fixture.hpp"
#include "ui/ui_test_env.hpp"
#include "ui/ui_thread.hpp"

namespace veltro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AllConnected;
using testing::JackServer;
using testing::MidiSender;
using testing::MidiWitness;
using ui::testing::WaitUntil;

constexpr double kBPM = 240;

// What mido reads from a file, one line per fact:
//   track <index> <name>
//   tempo <microseconds per beat>
//   timesig <numerator> <denominator>
//   note <track> <tick> <on|off> <note>
const char kReader[] = R"(
import sys, mido
f = mido.MidiFile(sys.argv[1])
print("format", f.type, f.ticks_per_beat)
for i, t in enumerate(f.tracks):
    print("track", i, t.name)
    tick = 0
    for m in t:
        tick += m.time
        if m.type == "set_tempo":
            print("tempo", m.tempo)
        elif m.type == "time_signature":
            print("timesig", m.numerator, m.denominator)
        elif m.type in ("note_on", "note_off"):
            on = m.type == "note_on" and m.velocity > 0
            print("note", i, tick, "on" if on else "off", m.note)
)";

struct Note {
  int track;
  long tick;
  bool on;
  int key;
};

struct FileFacts {
  std::string format;
  std::vector<std::string> trackNames;
  long tempo = 0;
  std::string timeSignature;
  std::vector<Note> notes;
};

FileFacts readBack(const fs::path& file, const fs::path& dir) {
  const fs::path script = dir / "read.py";
  std::ofstream(script) << kReader;
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  if (pipe != nullptr) ::pclose(pipe);

  FileFacts facts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "format") {
      std::getline(in, facts.format);
    } else if (kind == "track") {
      int index;
      in >> index;
      std::string name;
      std::getline(in, name);
      facts.trackNames.push_back(name.empty() ? "" : name.substr(1));
    } else if (kind == "tempo") {
      in >> facts.tempo;
    } else if (kind == "timesig") {
      int n, d;
      in >> n >> d;
      facts.timeSignature = std::to_string(n) + "/" + std::to_string(d);
    } else if (kind == "note") {
      Note n{};
      std::string onOff;
      in >> n.track >> n.tick >> onOff >> n.key;
      n.on = onOff == "on";
      facts.notes.push_back(n);
    }
  }
  return facts;
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = JackServer::Start().release();
    if (server_ == nullptr) return;
    auto out = metronome::NewAudioOutput(metronome::DefaultContextOptions());
    if (!out) return;
    output_ = new std::shared_ptr<metronome::AudioOutput>(*out);
    (*output_)->WaitReady();
  }
  static void TearDownTestSuite() {
    delete output_;
    output_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "no JACK server";
    ASSERT_NE(output_, nullptr) << "no audio output";
  }
  void TearDown() override {
    if (HasFailure()) temp_.Keep();  // for a look at what went wrong
  }

  struct Sent {
    int sender;  // 0: keys, 1: pads
    bool on;
    int key;
    double heard;  // seconds of JACK's frames at which the witness heard it
  };
  struct Take {
    int64_t denominator = 4;         // of the take's time signature
    std::vector<std::string> ports;  // the senders' names as the program lists them
    std::vector<Sent> sent;
    std::vector<Sent> played;  // the score, in the order played
    int xruns = 0;  // that the witness heard of during the tune
    FileFacts file;
  };

  // One take through the window: Record, the settings dialog confirmed at
  // 240 beats a minute with the metronome on, a short tune over two sender
  // ports, Stop, and the save dialog answered with dir/name.
  Take take(const std::string& name, bool includeMetronome, int64_t numerator = 4, int64_t denominator = 4) {
    Take result;
    result.denominator = denominator;
    auto keys = MidiSender::Open("keys", "out");
    auto pads = MidiSender::Open("pads", "out");
    EXPECT_TRUE(keys && pads);
    if (!keys || !pads) return result;
    result.ports = {keys->FullName(), pads->FullName()};
    MidiSender* senders[] = {keys.get(), pads.get()};

    metronome::AudioOutputSink sink(*output_);
    // The program's MIDI input on JACK: the native driver.
    auto jack = midi::drivers::jackdrv::Driver::Open("veltro");
    EXPECT_TRUE(jack) << jack.error().Text();
    if (!jack) return result;
    // One port watcher for the window and the takes, as the program has.
    auto watcher = midi::PortWatcher::New({.Driver = jack->get()});
    auto rec = recorder::Recorder::New(&sink, capture::Options{.Driver = jack->get(), .Watcher = watcher});
    model::AppState state;
    // The settings dialog shows and keeps the stored meter.
    state.Take.TimeSigNum = numerator;
    state.Take.TimeSigDenom = denominator;
    ui::Window window(QStringLiteral("Veltro"));
    const fs::path file = dir / name;
    std::vector<std::string> errors;
    std::optional<Status> saved;
    ui::AppOptions options;
    options.ListPorts = [d = jack->get()] { return capture::ListInPorts(d); };
    options.Driver = jack->get();
    options.Watcher = watcher;
    // The dialog "chooses" the file a moment later, as a person would.
    options.AskSavePath = [&](QWidget*, const std::string&, const std::string&, ui::SaveDialogDone done) {
      ui::PostToUi([done, file] { done(file.string()); });
    };
    options.ShowError = [&](QWidget*, const std::string& text, std::function<void()>) { errors.push_back(text); };
    auto save = [&](const std::string& path, const model::Recording& take) {
      saved = smfexport::Write(path, take);
      return *saved;
    };
    auto app = ui::NewApp(&window, state, *rec, save, options);
    rec->SetCallbacks(app->RecorderCallbacks());
    window.SetContent(app->Content());
    window.show();
    app->StartWatching();

    EXPECT_TRUE(WaitUntil([&] { return app->View().RecordEnabled && app->Devices().Rows().size() == 2; }, 20s));
    app->RecordButton()->click();
    ui::testing::ConfirmSettingsDialog(window, "240", true, includeMetronome);
    EXPECT_TRUE(WaitUntil([&] { return app->View().Status == "Recording..."; }, 20s));  // a bar: 1 s
    EXPECT_TRUE(WaitUntil([&] { return AllConnected(result.ports); }, 20s));
    auto witness = MidiWitness::Open(result.ports);
    EXPECT_NE(witness, nullptr);
    if (!witness) return result;

    // A little tune over both ports; the window's events keep flowing.
    const struct {
      int sender;
      bool on;
      int key;
      std::chrono::milliseconds at;
    } score[] = {
        {0, true, 60, 0ms},    {1, true, 64, 120ms},  {0, false, 60, 250ms}, {0, true, 67, 400ms},
        {1, false, 64, 500ms}, {0, false, 67, 700ms}, {1, true, 72, 820ms},  {1, false, 72, 1000ms},
    };
    const auto start = Clock::now() + 50ms;
    std::size_t perSender[2] = {0, 0};
    for (const auto& n : score) {
      WaitUntil([&] { return Clock::now() >= start + n.at; }, 5s);
      senders[n.sender]->Send({uint8_t(n.on ? 0x90 : 0x80), uint8_t(n.key), uint8_t(n.on ? 100 : 0)});
      ++perSender[n.sender];
    }
    witness->WaitFor({perSender[0], perSender[1]}, 30s);
    WaitUntil([] { return false; }, 300ms);  // the program's input thread passes the last notes on
    const std::vector<MidiWitness::Heard> heard[] = {witness->HeardFrom(0), witness->HeardFrom(1)};
    std::size_t next[2] = {0, 0};
    for (const auto& n : score) {
      result.played.push_back({n.sender, n.on, n.key, 0});
      const std::size_t k = next[n.sender]++;
      if (k >= heard[n.sender].size() || heard[0].empty()) continue;
      const MidiWitness::Heard& h = heard[n.sender][k];
      const bool on = h.bytes.size() == 3 && (h.bytes[0] & 0xF0) == 0x90 && h.bytes[2] > 0;
      const int key = h.bytes.size() > 1 ? h.bytes[1] : -1;
      // On frames, as the take counts them.
      result.sent.push_back(
          {n.sender, on, key, MidiWitness::FrameSecondsBetween(heard[0][0], h, witness->SampleRate())});
    }
    result.xruns = witness->Xruns();

    app->StopButton()->click();
    EXPECT_TRUE(WaitUntil([&] { return saved.has_value(); }, 20s));
    EXPECT_TRUE(saved.has_value() && saved->has_value()) << (saved && !*saved ? saved->error().Text() : "");
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(state.LastDir, dir.string());

    rec->SetCallbacks({});
    app.reset();
    rec.reset();
    result.file = readBack(file, dir);
    return result;
  }

  // Track 1 holds the keys' notes, track 2 the pads': each note as the
  // witness heard it, at its distance from the tune's first note by JACK's
  // clock for the frames heard. The input stamps each note from its frame
  // and the file rounds each time to a tick, so a distance strays by less
  // than a tick. Returns the differences, one a line.
  static std::string differences(const Take& t) {
    std::map<int, std::vector<Note>> bySender;
    for (const Note& n : t.file.notes) {
      if (n.track == 1 || n.track == 2) bySender[n.track - 1].push_back(n);
    }
    std::ostringstream diff;
    for (std::size_t i = 0; i < t.played.size(); ++i) {
      const Sent& p = t.played[i];
      if (i >= t.sent.size() || t.sent[i].sender != p.sender || t.sent[i].on != p.on || t.sent[i].key != p.key) {
        diff << "the witness did not hear sender " << p.sender << "'s " << p.key << (p.on ? " on" : " off") << "\n";
      }
    }
    if (bySender[0].size() + bySender[1].size() != t.sent.size() || t.sent.empty()) {
      diff << bySender[0].size() << "+" << bySender[1].size() << " notes in the file, " << t.sent.size() << " heard\n";
      return diff.str();
    }
    // The take's beat is the meter's note; the file counts quarter notes.
    const double quarterBPM = kBPM * 4.0 / double(t.denominator);
    auto seconds = [&](const Note& n) { return double(n.tick) * 60.0 / (quarterBPM * smfexport::kTicksPerQuarter); };
    if (bySender[t.sent[0].sender].empty()) return "no first note in the file\n";
    const double fileZero = seconds(bySender[t.sent[0].sender].at(0));
    const double tolerance = 60.0 / (quarterBPM * smfexport::kTicksPerQuarter) + 50e-6;
    std::map<int, size_t> next;
    for (const Sent& s : t.sent) {
      const std::vector<Note>& notes = bySender[s.sender];
      const size_t k = next[s.sender]++;
      if (k >= notes.size()) {
        diff << "sender " << s.sender << ": note " << s.key << " missing\n";
        continue;
      }
      const double at = seconds(notes[k]) - fileZero;
      if (notes[k].key != s.key || notes[k].on != s.on || std::abs(at - (s.heard - t.sent[0].heard)) > tolerance) {
        diff << "sender " << s.sender << ": " << notes[k].key << (notes[k].on ? " on" : " off") << " at " << at
             << " s, heard " << s.key << (s.on ? " on" : " off") << " at " << s.heard - t.sent[0].heard << " s\n";
      }
    }
    return diff.str();
  }

  // A take during which a busy machine missed a cycle proves nothing about
  // timing: a client kept from a cycle loses its events, and JACK's clock
  // for a late cycle's frames moves. Such a take is taken again, at most
  // three times in all.
  Take steadyTake(const std::string& name, bool includeMetronome, int64_t numerator = 4, int64_t denominator = 4) {
    Take t;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      SCOPED_TRACE("take " + std::to_string(attempt));
      t = take(std::to_string(attempt) + "-" + name, includeMetronome, numerator, denominator);
      if (differences(t).empty() || t.xruns == 0 || HasFatalFailure()) break;
    }
    return t;
  }

  static void expectNotesAsPlayed(const Take& t) { EXPECT_EQ(differences(t), "") << "xruns " << t.xruns; }

  veltro::testing::TempDir temp_;
  fs::path dir = temp_.Path();
  static inline JackServer* server_ = nullptr;
  static inline std::shared_ptr<metronome::AudioOutput>* output_ = nullptr;
};

TEST_F(EndToEnd, ATakeThroughTheWindowBecomesAFileWithATrackPerPortAndTheMetronome) {
  EXPECT_EQ((*output_)->Backend(), "jack");
  const Take t = steadyTake("with-metronome.mid", true);
  ASSERT_EQ(t.ports.size(), 2u);
  EXPECT_EQ(t.file.format, " 1 480");
  EXPECT_EQ(t.file.trackNames, (std::vector<std::string>{"", t.ports[0], t.ports[1], "Metronome"}));
  EXPECT_EQ(t.file.tempo, 250000);  // 240 beats a minute
  EXPECT_EQ(t.file.timeSignature, "4/4");
  expectNotesAsPlayed(t);
  int clicks = 0;
  for (const Note& n : t.file.notes) clicks += n.track == 3 && n.on;
  EXPECT_GE(clicks, 4) << "a click a beat through the tune's second";
}

TEST_F(EndToEnd, WithoutTheMetronomeTrackTheFileHoldsOnlyTheConductorAndThePorts) {
  const Take t = steadyTake("without-metronome.mid", false);
  ASSERT_EQ(t.ports.size(), 2u);
  EXPECT_EQ(t.file.trackNames, (std::vector<std::string>{"", t.ports[0], t.ports[1]}));
  expectNotesAsPlayed(t);
}

TEST_F(EndToEnd, ASixEightTakeWritesTheBarsTheClicksCounted) {
  const Take t = steadyTake("six-eight.mid", true, 6, 8);
  ASSERT_EQ(t.ports.size(), 2u);
  EXPECT_EQ(t.file.tempo, 500000);  // 240 eighths a minute are 120 quarters
  EXPECT_EQ(t.file.timeSignature, "6/8");
  expectNotesAsPlayed(t);
  // The metronome track clicks every eighth (240 ticks), accenting every six.
  std::vector<long> accents, clicks;
  for (const Note& n : t.file.notes) {
    if (n.track != 3 || !n.on) continue;
    clicks.push_back(n.tick);
    if (n.key == 56) accents.push_back(n.tick);
  }
  ASSERT_GE(clicks.size(), 7u);
  for (std::size_t i = 0; i < clicks.size(); ++i) EXPECT_EQ(clicks[i], long(i) * 240);
  ASSERT_GE(accents.size(), 2u);
  EXPECT_EQ(accents[1] - accents[0], 6 * 240);
}

}  // namespace
}  // namespace veltro
