// veltro-rec --always against a private JACK server: performances cut at
// the gap into files of their own, ports that appear later, and a
// performance cut short by a kill written by the next run.

#include <signal.h>

#include <algorithm>
#include <fstream>

#include "cli_support.hpp"
#include "jack_ports.hpp"

namespace veltro::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The performance files in dir, in name order.
std::vector<fs::path> midiFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".mid") files.push_back(e.path());
  }
  std::ranges::sort(files);
  return files;
}

// Waits until dir holds n complete files (a file is claimed empty, then
// replaced whole by its content), for as long as a loaded machine may need.
bool waitForFiles(const fs::path& dir, std::size_t n, std::chrono::seconds timeout = 60s) {
  const auto until = Clock::now() + timeout;
  while (true) {
    const auto files = midiFiles(dir);
    std::error_code ec;
    if (files.size() >= n &&
        std::ranges::all_of(files, [&](const fs::path& f) { return fs::file_size(f, ec) > 0 && !ec; })) {
      return true;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Each track of the file as its name and the pitches of its note-ons.
std::vector<std::pair<std::string, std::vector<int>>> notesByTrack(const fs::path& file) {
  std::vector<std::pair<std::string, std::vector<int>>> out;
  const auto view = readMidiFile(file.string());
  if (!view) return out;
  for (const FileTrack& t : view->tracks) {
    if (t.name.empty()) continue;  // the conductor
    std::vector<int> notes;
    for (const FileEvent& e : t.events) {
      if (e.type == "note_on" && e.velocity > 0) notes.push_back(e.note);
    }
    out.emplace_back(t.name, notes);
  }
  return out;
}

using Tracks = std::vector<std::pair<std::string, std::vector<int>>>;

void play(MidiSender& from, std::initializer_list<int> notes) {
  for (int n : notes) {
    ASSERT_TRUE(from.Send({0x90, static_cast<uint8_t>(n), 90}));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(from.Send({0x80, static_cast<uint8_t>(n), 0}));
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(VeltroRec, AlwaysWritesOneFilePerPerformanceOnceTheGapHasPassedWhileClockAndSensingDoNotCount) {
  auto keys = sender("keys");
  auto child = Child::Spawn({kRec, "--always", dir_.string(), "--gap", "2"});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("listening to \"keys:out\"", 30s)) << child->Stderr();

  play(*keys, {60, 62, 64});
  // The clock and active sensing run on through the silence, yet the first
  // performance ends and its file appears.
  bool written = false;
  const auto until = Clock::now() + 60s;
  while (!written && Clock::now() < until) {
    ASSERT_TRUE(keys->Send({0xF8}));
    ASSERT_TRUE(keys->Send({0xFE}));
    written = waitForFiles(dir_, 1, 0s);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(written) << child->Stderr();
  EXPECT_EQ(notesByTrack(midiFiles(dir_)[0]), (Tracks{{"keys:out", {60, 62, 64}}}));

  // Two bursts well within the gap (2 s) of each other make one performance,
  // written at SIGINT without waiting for the gap.
  play(*keys, {70, 72});
  std::this_thread::sleep_for(200ms);
  play(*keys, {74});
  child->Signal(SIGINT);
  ASSERT_EQ(child->Wait(60s), 0) << child->Stderr();
  const auto files = midiFiles(dir_);
  ASSERT_EQ(files.size(), 2u) << child->Stderr();
  EXPECT_EQ(notesByTrack(files[1]), (Tracks{{"keys:out", {70, 72, 74}}}));
  EXPECT_NE(child->Stderr().find("wrote \"" + files[0].string() + "\": 1 device, 6 messages"), std::string::npos)
      << child->Stderr();
  EXPECT_NE(child->Stderr().find("stopped"), std::string::npos);
}

TEST_F(VeltroRec, AlwaysListensToAPortThatAppearsLaterAndSigtermWritesThePerformanceInProgress) {
  auto keys = sender("keys");
  auto child = Child::Spawn({kRec, "--always", dir_.string()});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("listening to \"keys:out\"", 30s)) << child->Stderr();

  play(*keys, {60});
  // A note sent just as a client or a connection joins the JACK graph was
  // now and then lost before it reached the recorder; nothing is played
  // while the graph changes, so what is checked is the recorder alone.
  std::this_thread::sleep_for(500ms);
  auto pads = sender("pads");
  ASSERT_TRUE(child->WaitForStderr("new \"pads:out\"", 30s)) << child->Stderr();
  // The line comes as the port is found; its listen is connected a moment later.
  const auto until = Clock::now() + 30s;
  while (!AllConnected({"pads:out"}) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(AllConnected({"pads:out"}));
  std::this_thread::sleep_for(500ms);
  play(*pads, {36, 38});
  play(*keys, {62});
  std::this_thread::sleep_for(300ms);
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(60s), 0) << child->Stderr();

  const auto files = midiFiles(dir_);
  ASSERT_EQ(files.size(), 1u) << child->Stderr();
  EXPECT_EQ(notesByTrack(files[0]), (Tracks{{"keys:out", {60, 62}}, {"pads:out", {36, 38}}})) << child->Stderr();
}

TEST_F(VeltroRec, APerformanceCutShortByAKillIsWrittenByTheNextRun) {
  auto keys = sender("keys");
  auto first = Child::Spawn({kRec, "--always", dir_.string()});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WaitForStderr("listening to", 30s)) << first->Stderr();
  play(*keys, {60, 61, 62, 63, 64, 65, 66, 67});
  // The journal reaches the disk within about a second.
  std::this_thread::sleep_for(2500ms);
  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(30s), 128 + SIGKILL);
  EXPECT_TRUE(midiFiles(dir_).empty());

  auto second = Child::Spawn({kRec, "--always", dir_.string()});
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->WaitForStderr("listening to", 30s)) << second->Stderr();
  second->Signal(SIGINT);
  ASSERT_EQ(second->Wait(60s), 0) << second->Stderr();
  EXPECT_NE(second->Stderr().find("recovered from a run cut short"), std::string::npos) << second->Stderr();

  const auto files = midiFiles(dir_);
  ASSERT_EQ(files.size(), 1u) << second->Stderr();
  EXPECT_EQ(notesByTrack(files[0]), (Tracks{{"keys:out", {60, 61, 62, 63, 64, 65, 66, 67}}}));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(state_ / "Veltro" / "always", ec)) << ec.message();
}

// Each note event of the file's device tracks as "note_on 60" or
// "note_off 60" (a note-on of velocity 0 is a note-off), in order.
std::vector<std::string> noteEvents(const fs::path& file) {
  std::vector<std::string> out;
  const auto view = readMidiFile(file.string());
  if (!view) return {"unreadable"};
  for (const FileTrack& t : view->tracks) {
    for (const FileEvent& e : t.events) {
      const bool on = e.type == "note_on" && e.velocity > 0;
      out.push_back(std::string(on ? "note_on " : "note_off ") + std::to_string(e.note));
    }
  }
  return out;
}

TEST_F(VeltroRec, AlwaysKeepsAHeldNoteOrPedalInOnePerformanceAndLetsGoOfItAtAStop) {
  auto keys = sender("keys");
  auto child = Child::Spawn({kRec, "--always", dir_.string(), "--gap", "1"});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("listening to \"keys:out\"", 30s)) << child->Stderr();

  // Held across two gaps: the note, then the sustain pedal after the key is up.
  ASSERT_TRUE(keys->Send({0x90, 60, 90}));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(keys->Send({0xB0, 64, 127}));
  ASSERT_TRUE(keys->Send({0x80, 60, 0}));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(keys->Send({0xB0, 64, 0}));
  ASSERT_TRUE(waitForFiles(dir_, 1)) << child->Stderr();
  EXPECT_EQ(noteEvents(midiFiles(dir_)[0]), (std::vector<std::string>{"note_on 60", "note_off 60"}));
  EXPECT_NE(child->Stderr().find("1 device, 4 messages"), std::string::npos) << child->Stderr();

  // Still down at the stop: let go of at the file's end.
  ASSERT_TRUE(keys->Send({0x90, 62, 90}));
  std::this_thread::sleep_for(300ms);
  child->Signal(SIGINT);
  ASSERT_EQ(child->Wait(60s), 0) << child->Stderr();
  const auto files = midiFiles(dir_);
  ASSERT_EQ(files.size(), 2u) << child->Stderr();
  EXPECT_EQ(noteEvents(files[1]), (std::vector<std::string>{"note_on 62", "note_off 62"}));
}

TEST_F(VeltroRec, AlwaysTriesAFileAgainUntilItIsWrittenAndExitsWithOneWhenOneIsNot) {
  auto keys = sender("keys");
  const std::string folder = path("piano");
  fs::create_directory(folder);
  auto child = Child::Spawn({kRec, "--always", folder, "--gap", "1"});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitForStderr("listening to", 30s)) << child->Stderr();

  play(*keys, {60});
  fs::remove_all(folder);
  ASSERT_TRUE(child->WaitForStderr("the performance is kept and the write tried again every 10 s", 30s))
      << child->Stderr();
  fs::create_directory(folder);
  ASSERT_TRUE(child->WaitForStderr(", at the 2nd attempt", 60s)) << child->Stderr();
  ASSERT_EQ(midiFiles(folder).size(), 1u);
  EXPECT_EQ(notesByTrack(midiFiles(folder)[0]), (Tracks{{"keys:out", {60}}}));

  // Gone again at the stop: the run fails, and the next one writes it.
  play(*keys, {62});
  std::this_thread::sleep_for(300ms);
  fs::remove_all(folder);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(60s), 1) << child->Stderr();
  EXPECT_NE(child->Stderr().find("the performance stays in its journal for the next run"), std::string::npos)
      << child->Stderr();
  EXPECT_NE(child->Stderr().find("stopped; 1 performance is not in \"" + folder + "\""), std::string::npos)
      << child->Stderr();

  fs::create_directory(folder);
  auto next = Child::Spawn({kRec, "--always", folder});
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(next->WaitForStderr("listening to", 30s)) << next->Stderr();
  next->Signal(SIGINT);
  ASSERT_EQ(next->Wait(60s), 0) << next->Stderr();
  EXPECT_NE(next->Stderr().find("recovered from a run cut short"), std::string::npos) << next->Stderr();
  ASSERT_EQ(midiFiles(folder).size(), 1u);
  EXPECT_EQ(notesByTrack(midiFiles(folder)[0]), (Tracks{{"keys:out", {62}}}));
}

// veltro-rec --always DIR listening to "keys:out" on a JACK server of the
// test's own, which the test kills.
class AlwaysOnItsOwnServer : public VeltroRec {
 protected:
  void SetUp() override {
    VeltroRec::SetUp();
    own_ = JackServer::Start();
    ASSERT_NE(own_, nullptr);
    keys_ = sender("keys");
    ASSERT_NE(keys_, nullptr);
    child_ = Child::Spawn({kRec, "--always", dir_.string()});
    ASSERT_NE(child_, nullptr);
    ASSERT_TRUE(child_->WaitForStderr("listening to \"keys:out\"", 30s)) << child_->Stderr();
  }
  void TearDown() override {
    child_.reset();
    keys_.reset();
    own_.reset();
    ::setenv("JACK_DEFAULT_SERVER", suiteServer_.c_str(), 1);
  }
  // "" when DIR holds one file, of exactly the heard messages of "keys:out".
  std::string filesDiffer(const std::vector<std::vector<uint8_t>>& heard) const {
    const auto files = midiFiles(dir_);
    if (files.size() != 1) return std::to_string(files.size()) + " files";
    return keysTrackDiffers(files[0].string(), heard);
  }

  const std::string suiteServer_ = std::getenv("JACK_DEFAULT_SERVER");
  std::unique_ptr<JackServer> own_;
  std::unique_ptr<MidiSender> keys_;
  std::unique_ptr<Child> child_;
};

TEST_F(AlwaysOnItsOwnServer, ItRecordsOnAfterItsServerIsKilledAndStartedAgain) {
  const auto heard = playAcrossARestart(*own_, keys_, *child_, "back \"keys:out\"");
  child_->Signal(SIGTERM);
  ASSERT_EQ(child_->Wait(60s), 0) << child_->Stderr();
  // Within the gap of each other, both notes are one performance.
  EXPECT_EQ(filesDiffer(heard), "") << child_->Stderr();
  EXPECT_EQ(heard.size(), 4u);
}

TEST_F(AlwaysOnItsOwnServer, StoppedWhileItsServerIsGoneItWritesWhatItHeardAndExits1) {
  auto witness = MidiWitness::Open({"keys:out"});
  ASSERT_NE(witness, nullptr);
  ASSERT_TRUE(keys_->Send({0x90, 67, 80}));
  ASSERT_TRUE(keys_->Send({0x80, 67, 0}));
  ASSERT_TRUE(witness->WaitFor({2}, 30s));
  const auto heard = BytesOf(witness->HeardFrom(0));
  own_->Crash();
  ASSERT_TRUE(child_->WaitForStderr("MIDI system JACK has gone", 30s)) << child_->Stderr();
  child_->Signal(SIGTERM);
  ASSERT_EQ(child_->Wait(60s), 1) << child_->Stderr();
  EXPECT_NE(child_->Stderr().find("stopped while no MIDI system was reachable\n"), std::string::npos)
      << child_->Stderr();
  EXPECT_EQ(filesDiffer(heard), "") << child_->Stderr();
}

TEST_F(VeltroRec, AlwaysRefusesAFolderItCannotWriteIntoWithOneLine) {
  const std::string file = path("plain.txt");
  {
    std::ofstream(file) << "x";
  }
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--always", path("missing")}, "veltro-rec: folder \"" + path("missing") + "\" does not exist\n"},
      {{"--always", file}, "veltro-rec: \"" + file + "\" is not a folder\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = runRec(c.args);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(ownLines(r.err), c.line);
  }
}

}  // namespace
}  // namespace veltro::testing
