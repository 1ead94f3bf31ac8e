// veltro-rec with and without --sysex, fed dumps, system messages and notes
// by JACK senders; the takes read back by midicsv, which shows every event's
// bytes, and by mido, which refuses a file holding anything it cannot parse.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "cli_support.hpp"
#include "messages_text.hpp"

namespace veltro::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Tracks = std::map<std::string, std::vector<Bytes>>;  // by track name

// A dump of `size` bytes, F0 and F7 included, its data a pattern that a
// dropped, doubled or reordered chunk would break.
Bytes dump(std::size_t size, uint8_t seed) {
  Bytes d(size);
  d.front() = 0xF0;
  for (std::size_t i = 1; i + 1 < size; ++i) d[i] = static_cast<uint8_t>((i * 7 + seed) & 0x7F);
  d.back() = 0xF7;
  return d;
}

// Every track's messages as midicsv reads the file, by track name: notes
// with their status bytes, F0 events with F0 put back before their bytes,
// F7 escape events as the bytes they carry.
Tracks messagesByMidicsv(const std::string& path) {
  auto child = Child::Spawn({"/usr/bin/midicsv", path});
  if (!child || child->Wait(60s) != 0) {
    ADD_FAILURE() << "midicsv failed on " << path << (child ? ": " + child->Stderr() : "");
    return {};
  }
  std::map<std::string, std::string> names;  // midicsv's track number to its name
  std::map<std::string, std::vector<Bytes>> tracks;
  for (const std::string& line : splitLines(child->Stdout())) {
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
      const std::size_t comma = line.find(", ", at);
      f.push_back(line.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 2;
    }
    if (f.size() < 3) continue;
    const std::string& type = f[2];
    if (type == "Title_t") {
      names[f[0]] = f.at(3).substr(1, f[3].size() - 2);
      tracks[names[f[0]]];
      continue;
    }
    Bytes m;
    if (type == "Note_on_c" || type == "Note_off_c") {
      m = {static_cast<uint8_t>((type == "Note_on_c" ? 0x90 : 0x80) | std::stoi(f.at(3))),
           static_cast<uint8_t>(std::stoi(f.at(4))), static_cast<uint8_t>(std::stoi(f.at(5)))};
    } else if (type == "System_exclusive" || type == "System_exclusive_packet") {
      if (type == "System_exclusive") m.push_back(0xF0);
      for (std::size_t i = 4; i < f.size(); ++i) m.push_back(static_cast<uint8_t>(std::stoi(f[i])));
      EXPECT_EQ(f.size() - 4, static_cast<std::size_t>(std::stoi(f.at(3)))) << "the length of " << line.substr(0, 60);
    } else {
      continue;
    }
    tracks[names[f[0]]].push_back(std::move(m));
  }
  return tracks;
}

class VeltroRecSysEx : public VeltroRec {
 protected:
  // A long period: these takes check what is recorded, not when, and a
  // client that a busy machine keeps from its cycle loses that cycle's
  // events; at 46 ms a cycle that takes far more than a scheduler's delay.
  static void SetUpTestSuite() { server_ = JackServer::Start(JackServer::kSampleRate, 2048).release(); }

  // The synth plays notes between its dumps (6 bytes, 1 KiB, 4 KiB, as an
  // identity reply, a patch and a bank might be) and the transport and
  // system-common messages a sequencer sends; the keys play notes meanwhile.
  void SetUp() override {
    VeltroRec::SetUp();
    synth_ = sender("synth");
    keys_ = sender("keys");
    ASSERT_NE(synth_, nullptr);
    ASSERT_NE(keys_, nullptr);
    MidiSender* s = synth_.get();
    MidiSender* k = keys_.get();
    plan_ = {
        {s, 0ms, {0x90, 60, 100}},  {k, 10ms, {0x90, 48, 90}},
        {s, 30ms, dump(6, 1)},      {s, 60ms, {0xFA}},
        {s, 90ms, {0x80, 60, 64}},  {s, 120ms, dump(1024, 2)},
        {k, 130ms, {0x80, 48, 0}},  {s, 150ms, {0xF2, 0x10, 0x02}},
        {s, 180ms, {0x90, 62, 80}}, {s, 210ms, {0xF3, 0x05}},
        {s, 240ms, dump(4096, 3)},  {k, 245ms, {0x90, 50, 70}},
        {s, 270ms, {0x80, 62, 0}},  {s, 300ms, {0xFB}},
        {s, 330ms, {0xF6}},         {s, 360ms, dump(4096, 4)},
        {s, 365ms, {0x90, 64, 60}}, {s, 390ms, {0xFC}},
        {s, 420ms, dump(1024, 5)},  {k, 430ms, {0x80, 50, 0}},
        {s, 450ms, {0x80, 64, 0}},
    };
  }

  // Records the plan into take.mid with these options, then ends the take
  // with the signal: SIGINT stops it, SIGKILL kills it once the journal has
  // had time to reach the disk.
  std::string record(const std::vector<std::string>& options, int endWith = SIGINT) {
    const std::string out = path("take.mid");
    std::vector<std::string> argv{kRec, "--ports", "synth:out,keys:out"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(out);
    auto child = Child::Spawn(argv);
    EXPECT_NE(child, nullptr);
    if (!child) return out;
    EXPECT_TRUE(child->WaitForStderr("recording from", 30s)) << child->Stderr();
    // The line comes once the ports listen; JACK links them from its next
    // cycle.
    std::this_thread::sleep_for(200ms);
    auto witness = MidiWitness::Open({"synth:out", "keys:out"});
    sendPlan(plan_);
    const bool delivered =
        witness && witness->WaitFor({sentBy(synth_.get(), anything).size(), sentBy(keys_.get(), anything).size()}, 30s);
    // Then the take's own cycle and its input thread; a journal is on the
    // disk within a second or so.
    std::this_thread::sleep_for(endWith == SIGKILL ? 2500ms : 300ms);
    child->Signal(endWith);
    EXPECT_EQ(child->Wait(60s), endWith == SIGKILL ? 128 + SIGKILL : 0) << child->Stderr();
    faltered_ = !delivered || witness->Xruns() > 0;
    return out;
  }

  // Takes and reads back until the take is as wanted or JACK kept every
  // cycle of it, at most three times: a take during which a busy machine
  // missed a cycle proves nothing.
  Tracks steadyTake(const std::function<Tracks()>& takeAndRead, const std::function<bool(const Tracks&)>& asWanted) {
    Tracks tracks;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      tracks = takeAndRead();
      if (asWanted(tracks) || !faltered_) break;
    }
    return tracks;
  }

  bool holdsEverythingSent(const Tracks& tracks) const {
    return tracks.count("synth:out") == 1 && tracks.count("keys:out") == 1 &&
           tracks.at("synth:out") == sentBy(synth_.get(), anything) &&
           tracks.at("keys:out") == sentBy(keys_.get(), anything);
  }

  // The take's tracks hold every message sent, in order, byte for byte.
  void expectEverythingSent(const Tracks& tracks) const {
    ASSERT_EQ(tracks.count("synth:out") + tracks.count("keys:out"), 2u);
    const std::vector<Bytes> synth = sentBy(synth_.get(), anything);
    // Compared in short first, so a failure says which message went astray.
    EXPECT_EQ(InShort(tracks.at("synth:out")), InShort(synth));
    EXPECT_TRUE(tracks.at("synth:out") == synth);
    EXPECT_EQ(tracks.at("keys:out"), sentBy(keys_.get(), anything));
  }

  std::vector<Bytes> sentBy(const MidiSender* from, bool (*kept)(const Bytes&)) const {
    std::vector<Bytes> sent;
    for (const Planned& p : plan_) {
      if (p.from == from && kept(p.bytes)) sent.push_back(p.bytes);
    }
    return sent;
  }

  static bool isNote(const Bytes& m) { return m[0] < 0xF0; }
  static bool anything(const Bytes&) { return true; }

  std::unique_ptr<MidiSender> synth_, keys_;
  std::vector<Planned> plan_;
  bool faltered_ = false;  // during the last take
};

TEST_F(VeltroRecSysEx, WithSysExEveryDumpAndSystemMessageIsKeptByteForByteAmongTheNotes) {
  expectEverythingSent(steadyTake([&] { return messagesByMidicsv(record({"--sysex"})); },
                                  [&](const Tracks& t) { return holdsEverythingSent(t); }));
}

TEST_F(VeltroRecSysEx, AlwaysWithSysExKeepsEveryDumpAndADumpAloneIsAPerformance) {
  auto child = Child::Spawn({kRec, "--always", dir_.string(), "--sysex", "--gap", "1"});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("listening to", 30s)) << child->Stderr();
  std::this_thread::sleep_for(200ms);  // JACK links the listens from its next cycle
  const Bytes alone = dump(512, 9);
  ASSERT_TRUE(synth_->Send(alone));
  ASSERT_TRUE(child->WaitForStderr("wrote", 30s)) << child->Stderr();
  sendPlan(plan_);
  std::this_thread::sleep_for(300ms);
  child->Signal(SIGINT);
  ASSERT_EQ(child->Wait(60s), 0) << child->Stderr();

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) files.push_back(e.path().string());
  std::ranges::sort(files);
  ASSERT_EQ(files.size(), 2u) << child->Stderr();
  EXPECT_EQ(messagesByMidicsv(files[0]), (Tracks{{"synth:out", {alone}}}));
  expectEverythingSent(messagesByMidicsv(files[1]));
}

TEST_F(VeltroRecSysEx, AKilledTakeWithSysExComesBackFromItsJournalWithEveryDump) {
  const std::string back = path("back.mid");
  expectEverythingSent(steadyTake(
      [&] {
        record({"--sysex"}, SIGKILL);
        const RunResult recovered = runRec({"--recover", back});
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        return messagesByMidicsv(back);
      },
      [&](const Tracks& t) { return holdsEverythingSent(t); }));
}

TEST_F(VeltroRecSysEx, WithoutSysExOnlyTheNotesAreKeptAndMidoOpensTheTake) {
  const std::string out = path("take.mid");
  const Tracks tracks = steadyTake([&] { return messagesByMidicsv(record({})); },
                                   [&](const Tracks& t) {
                                     return t.count("synth:out") == 1 && t.count("keys:out") == 1 &&
                                            t.at("synth:out") == sentBy(synth_.get(), isNote) &&
                                            t.at("keys:out") == sentBy(keys_.get(), isNote);
                                   });
  ASSERT_EQ(tracks.count("synth:out") + tracks.count("keys:out"), 2u);
  EXPECT_EQ(tracks.at("synth:out"), sentBy(synth_.get(), isNote));
  EXPECT_EQ(tracks.at("keys:out"), sentBy(keys_.get(), isNote));

  const auto file = readMidiFile(out);
  ASSERT_TRUE(file.has_value()) << "mido refused the take";
  const FileTrack* synth = trackNamed(*file, "synth:out");
  ASSERT_NE(synth, nullptr);
  std::vector<std::pair<std::string, int>> seen;
  for (const FileEvent& e : synth->events) seen.emplace_back(e.type, e.note);
  EXPECT_EQ(
      seen,
      (std::vector<std::pair<std::string, int>>{
          {"note_on", 60}, {"note_off", 60}, {"note_on", 62}, {"note_off", 62}, {"note_on", 64}, {"note_off", 64}}));
}

}  // namespace
}  // namespace veltro::testing
