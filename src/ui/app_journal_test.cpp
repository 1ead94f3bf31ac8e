// The window with the crash journal: takes it saves or drops leave no journal,
// a journal that cannot be written shows in the status line, and journals an
// earlier run left behind are offered at start.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "export/export.hpp"
#include "journal/recovery.hpp"
#include "ui/app.hpp"
#include "ui/app_fixture.hpp"

namespace veltro::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::StateRecording;
using testing::RunPosted;
using testing::WaitUntil;

// Reads the whole file as raw bytes, so two exported files can be compared byte for byte.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Sent {
  std::string Port;
  std::vector<uint8_t> Bytes;
};

// A take of an earlier run that ended without a save: it records the
// messages through a recorder and a journal of its own, which then ends
// without a Discard, as a process that quit or was killed. Journal file names
// are unique per process only, so the file is made aside and moved into dir.
model::Recording leaveJournal(const fs::path& dir, const std::vector<std::string>& ports, const recorder::Config& cfg,
                              const std::vector<Sent>& messages) {
  // The static counter makes each file name unique within the process. Later calls also sort as
  // newer.
  static int earlier = 0;
  const std::string name = "take-earlier-" + std::to_string(++earlier);
  const fs::path aside = dir.parent_path() / name;
  // The take has its own fake driver, recorder and journal, so the app under test neither sees nor
  // disturbs it.
  midi::drivers::fake::Driver drv("earlier");
  drv.SetPorts(ports);
  auto rec = recorder::Recorder::New(nullptr, {.PollInterval = 50ms, .Driver = &drv});
  auto journal = journal::Journal::New({.Dir = aside, .OnFailure = {}});
  // The journal observes the take, so it records what the recorder records.
  rec->SetTakeObserver(journal);
  EXPECT_TRUE(rec->Start(ports, cfg));
  // Messages are pushed only once every port is listened to, so none is lost before the take hears
  // it.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& p : ports) {
      if (drv.ListenCount(p) == 0) return false;
    }
    return true;
  }));
  for (const auto& m : messages) drv.Push(m.Port, m.Bytes);
  std::optional<model::Recording> take = rec->Stop();
  // The path of the ended journal is taken before the journal is released.
  const fs::path file = journal->PathOf(*journal->LastEnded());
  rec->SetTakeObserver(nullptr);
  // The journal is released without a Discard, so its file stays as a crash would leave it.
  journal.reset();
  fs::create_directories(dir);
  // The file moves into the app's folder under the unique name. The temporary folder is then
  // removed.
  fs::rename(file, dir / (name + ".journal"));
  fs::remove_all(aside);
  // A failed Stop gives an empty take rather than throwing.
  return take.value_or(model::Recording{});
}

// A take that asks for a metronome track in the exported file.
const recorder::Config kWithTrack{.Take = {.BPM = 150, .TimeSigNum = 3, .TimeSigDenom = 4, .MetronomeTrack = true}};
const recorder::Config kPlain{.Take = {.BPM = 100, .TimeSigNum = 4, .TimeSigDenom = 4}};

class AppJournal : public testing::AppFixture {
 protected:
  // Offers what the journal folder holds and waits for the dialog.
  void offer() {
    // Counting from the current size lets offer() be called more than once in a test.
    const size_t before = recoveries.size();
    app->OfferRecovery();
    ASSERT_TRUE(WaitUntil([&] { return recoveries.size() == before + 1; }));
  }
  // The paths offered by the latest recovery dialog.
  std::vector<fs::path> offered() const {
    std::vector<fs::path> paths;
    for (const auto& s : recoveries.back().Journals) paths.push_back(s.Path);
    return paths;
  }
};

TEST_F(AppJournal, ATakeSavedOrDiscardedLeavesNoJournalButOneNotYetSavedKeepsIt) {
  connectPorts({"Keys"});
  recordAndStop({{0x90, 60, 100}});
  // The take's journal stays until its save flow ends.
  ASSERT_EQ(journalFiles().size(), 1u) << "the journal stays while the save dialog is open";
  saveDialogs[0].Done((tempDir() / "a.mid").string());
  EXPECT_EQ(journalFiles(), std::vector<std::string>{}) << "saved";

  ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  recordAndStop({{0x90, 61, 100}});
  // Cancelling the save leaves the question whether to drop the take open. The journal stays until
  // it is answered.
  saveDialogs[1].Done(std::nullopt);
  EXPECT_EQ(journalFiles().size(), 1u) << "cancelled, and the question still open";
  answer("Discard");
  EXPECT_EQ(journalFiles(), std::vector<std::string>{}) << "discarded";

  int attempts = 0;
  // The first save attempt fails and every later one succeeds.
  saveResult = [&](const std::string&, const model::Recording&) -> Status {
    if (++attempts == 1) return Fail("writing to midi file \"x\" failed: disk full");
    return Ok();
  };
  ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  recordAndStop({{0x90, 62, 100}});
  saveDialogs[2].Done((tempDir() / "b.mid").string());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(journalFiles().size(), 1u) << "not saved: the take is offered again";
  // Closing the error reopens the save dialog for the same take.
  errors[0].Closed();
  ASSERT_EQ(saveDialogs.size(), 4u);
  saveDialogs[3].Done((tempDir() / "c.mid").string());
  EXPECT_EQ(journalFiles(), std::vector<std::string>{});
  // saves counts each attempt, the failed one included: a, b and c.
  EXPECT_EQ(saves.size(), 3u);
}

TEST_F(AppJournal, AnUnwritableJournalFolderShowsThatCrashProtectionIsOffWhileTheTakeRecords) {
  // Root may write anywhere; a folder under a regular file fails for everyone.
  std::ofstream(tempDir() / "file") << "x";
  useJournal(tempDir() / "file" / "takes");
  connectPorts({"Keys"});

  ::testing::internal::CaptureStderr();
  // At 240 BPM the count-in lasts one second.
  record("240", true);  // a count-in of one second
  // Both the count-in and the recording status say that crash protection is off.
  ASSERT_TRUE(WaitUntil([&] { return app->View().Status == "Count-in... (crash protection off)"; }));
  ASSERT_TRUE(WaitUntil([&] { return app->View().Status == "Recording... (crash protection off)"; }));
  waitListening({"Keys"});
  // Ten notes, keys 60 to 69.
  for (uint8_t key = 60; key < 70; ++key) drv.Push("Keys", {0x90, key, 100});
  app->StopButton()->click();
  RunPosted();
  // Flushes so that any failure is logged before stderr is read.
  journal->Flush();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(app->View().Status, "Ready");
  ASSERT_EQ(saveDialogs.size(), 1u);
  saveDialogs[0].Done((tempDir() / "take.mid").string());
  ASSERT_EQ(saves.size(), 1u);
  // The failing journal does not cost the take any message: all ten are kept, the last one being
  // key 69.
  ASSERT_EQ(saves[0].Take.Tracks[0].size(), 10u);
  EXPECT_EQ(saves[0].Take.Tracks[0][9].Message, (midi::Message{0x90, 69, 100}));
  // The failure shows in the status line and the log, not as an error dialog.
  EXPECT_TRUE(errors.empty());
  const std::string logged = "crash protection is off for this take: create journal folder";
  EXPECT_NE(log.find(logged), std::string::npos) << log;
  // The first and last occurrence being the same means the line was logged exactly once.
  EXPECT_EQ(log.find(logged), log.rfind(logged)) << "logged once: " << log;

  // A journal that works again protects the next take.
  useJournal(tempDir() / "takes");
  ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  record("120", false);
  RunPosted();
  ASSERT_EQ(rec->State(), StateRecording);
  // Leaves time for a late journal failure to change the status, so that its absence is shown.
  std::this_thread::sleep_for(300ms);  // time for a failure to arrive, if one came
  RunPosted();
  EXPECT_EQ(app->View().Status, "Recording...");
}

TEST_F(AppJournal, JournalsLeftBehindAreOfferedNewestFirstAndLaterKeepsThemAll) {
  // Made first, so it is older and listed second.
  const model::Recording older = leaveJournal(journalDir, {"Keys"}, kPlain, {{"Keys", {0x90, 60, 1}}});
  const model::Recording newer =
      leaveJournal(journalDir, {"Keys", "Pads"}, kWithTrack,
                   {{"Keys", {0x90, 60, 1}}, {"Pads", {0x99, 36, 2}}, {"Pads", {0x89, 36, 0}}});
  ASSERT_EQ(journalFiles().size(), 2u);

  offer();
  const auto& call = recoveries[0];
  EXPECT_EQ(call.Parent, &window);
  ASSERT_EQ(call.Journals.size(), 2u);
  // The newer journal comes first.
  EXPECT_GT(call.Journals[0].Started, call.Journals[1].Started);
  EXPECT_EQ(call.Journals[0].Devices, (std::vector<std::string>{"Keys", "Pads"}));
  EXPECT_EQ(call.Journals[0].Messages, 3);
  EXPECT_EQ(call.Journals[1].Devices, (std::vector<std::string>{"Keys"}));
  EXPECT_EQ(call.Journals[1].Messages, 1);
  EXPECT_FALSE(call.Journals[0].Damaged);

  // Later closes the offer and removes nothing, and no save dialog or confirm opens.
  recoveries[0].Done(RecoveryChoice::Later, 0);
  RunPosted();
  EXPECT_EQ(journalFiles().size(), 2u);
  EXPECT_TRUE(saveDialogs.empty());
  EXPECT_TRUE(confirms.empty());
  offer();  // the next start offers both again
  EXPECT_EQ(recoveries[1].Journals.size(), 2u);
}

TEST_F(AppJournal, RecoverWritesTheTakeWithTheExportThenRemovesItsJournalAndOffersTheRest) {
  // The real export writes the file, so it can be compared with a normal save.
  saveResult = smfexport::Write;
  // The recovery save dialog starts in LastDir.
  state.LastDir = tempDir().string();
  // This Drums take is the older one, so paths[1] is its journal and paths[0] is the Keys and Pads
  // take.
  leaveJournal(journalDir, {"Drums"}, kPlain, {{"Drums", {0x99, 36, 90}}});
  const model::Recording take = leaveJournal(
      journalDir, {"Keys", "Pads"}, kWithTrack,
      {{"Keys", {0x90, 60, 100}}, {"Pads", {0x91, 64, 90}}, {"Keys", {0x80, 60, 0}}, {"Pads", {0x81, 64, 0}}});
  offer();
  const std::vector<fs::path> paths = offered();
  ASSERT_EQ(paths.size(), 2u);

  // Recovers entry 0, the newer Keys and Pads take.
  recoveries[0].Done(RecoveryChoice::Recover, 0);
  ASSERT_TRUE(WaitUntil([&] { return saveDialogs.size() == 1; }));
  EXPECT_EQ(saveDialogs[0].Parent, &window);
  EXPECT_EQ(saveDialogs[0].StartDir, tempDir().string());
  // The take being named is the one the view shows.
  EXPECT_EQ(app->Take()->Layout().Lanes(), (std::vector<std::string>{"Keys", "Pads"}));
  // Two notes: key 60 on Keys and key 64 on Pads.
  EXPECT_EQ(app->Take()->Layout().Notes().size(), 2u);
  const fs::path out = tempDir() / "out" / "recovered.mid";
  fs::create_directories(out.parent_path());
  saveDialogs[0].Done(out.string());

  ASSERT_EQ(saves.size(), 1u);
  EXPECT_TRUE(errors.empty());
  // Saving the recovery moves LastDir to the folder of the written file.
  EXPECT_EQ(state.LastDir, out.parent_path().string());
  // The same file a normal save of that take writes: both device tracks and
  // the metronome track the take asked for.
  const fs::path expected = tempDir() / "expected.mid";
  // Writes the take as the recorder returned it, so the file written from the journal must match
  // it byte for byte.
  ASSERT_TRUE(smfexport::Write(expected.string(), take));
  EXPECT_EQ(readFile(out), readFile(expected));
  const std::string bytes = readFile(out);
  EXPECT_NE(bytes.find("Keys"), std::string::npos);
  EXPECT_NE(bytes.find("Pads"), std::string::npos);
  EXPECT_EQ(smfexport::buildSMF(saves[0].Take).Tracks.size(), 4u) << "conductor, Keys, Pads, metronome";

  // Once the save is done, the rest is offered again without its recovered journal.
  ASSERT_TRUE(WaitUntil([&] { return recoveries.size() == 2; }));
  EXPECT_EQ(offered(), std::vector<fs::path>{paths[1]});
  EXPECT_FALSE(fs::exists(paths[0]));
  EXPECT_TRUE(fs::exists(paths[1]));
}

TEST_F(AppJournal, ACancelledRecoverySaveKeepsTheJournalAndOffersItAgain) {
  leaveJournal(journalDir, {"Keys"}, kPlain, {{"Keys", {0x90, 60, 100}}});
  offer();
  const std::vector<fs::path> paths = offered();
  recoveries[0].Done(RecoveryChoice::Recover, 0);
  ASSERT_TRUE(WaitUntil([&] { return saveDialogs.size() == 1; }));
  saveDialogs[0].Done(std::nullopt);

  ASSERT_TRUE(WaitUntil([&] { return recoveries.size() == 2; }));
  // The same journal is offered again.
  EXPECT_EQ(offered(), paths);
  EXPECT_TRUE(fs::exists(paths[0]));
  EXPECT_TRUE(saves.empty());
  EXPECT_TRUE(errors.empty());
  // Cancelling loses nothing, because the journal stays, so no question follows.
  EXPECT_TRUE(questions.empty()) << "nothing is lost, so nothing is asked";
}

TEST_F(AppJournal, ARecoverySaveThatFailsAsksAgainAndKeepsTheJournalUntilSaved) {
  int attempts = 0;
  saveResult = [&](const std::string&, const model::Recording&) -> Status {
    if (++attempts == 1) return Fail("writing to midi file \"x\" failed: disk full");
    return Ok();
  };
  leaveJournal(journalDir, {"Keys"}, kPlain, {{"Keys", {0x90, 60, 100}}});
  offer();
  const fs::path path = offered().at(0);
  recoveries[0].Done(RecoveryChoice::Recover, 0);
  ASSERT_TRUE(WaitUntil([&] { return saveDialogs.size() == 1; }));
  saveDialogs[0].Done((tempDir() / "a.mid").string());
  ASSERT_EQ(errors.size(), 1u);
  // The failed save keeps the journal.
  EXPECT_TRUE(fs::exists(path));
  errors[0].Closed();
  ASSERT_EQ(saveDialogs.size(), 2u);
  saveDialogs[1].Done((tempDir() / "b.mid").string());
  // The journal goes once the second save succeeds.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(saves.size(), 2u);
}

TEST_F(AppJournal, DiscardRemovesAJournalOnlyOnceConfirmed) {
  // Made first, so it is older and offered at index 1.
  leaveJournal(journalDir, {"Keys"}, kPlain, {{"Keys", {0x90, 60, 100}}});
  leaveJournal(journalDir, {"Pads"}, kPlain, {{"Pads", {0x90, 61, 100}}});
  offer();
  const std::vector<fs::path> paths = offered();
  ASSERT_EQ(paths.size(), 2u);

  // Asks to discard entry 1, the older Keys journal.
  recoveries[0].Done(RecoveryChoice::Discard, 1);
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].Parent, &window);
  EXPECT_EQ(confirms[0].Text, "Discard this take? It cannot be recovered afterwards.");
  EXPECT_EQ(confirms[0].Action, "Discard");
  // Declining the confirm removes nothing and offers both again.
  confirms[0].Done(false);
  ASSERT_TRUE(WaitUntil([&] { return recoveries.size() == 2; }));
  EXPECT_EQ(offered(), paths) << "not confirmed: nothing is removed";

  recoveries[1].Done(RecoveryChoice::Discard, 1);
  ASSERT_EQ(confirms.size(), 2u);
  confirms[1].Done(true);
  ASSERT_TRUE(WaitUntil([&] { return recoveries.size() == 3; }));
  // Only the confirmed journal is removed.
  EXPECT_EQ(offered(), std::vector<fs::path>{paths[0]});
  EXPECT_FALSE(fs::exists(paths[1]));
  EXPECT_TRUE(saveDialogs.empty());
  EXPECT_TRUE(errors.empty());
}

TEST_F(AppJournal, AJournalThatCannotBeReadShowsWhyAndIsOfferedAgain) {
  fs::create_directories(journalDir);
  // A file of the journal name holding bytes that are no journal.
  std::ofstream(journalDir / "take-broken.journal") << "MThd";
  offer();
  ASSERT_EQ(recoveries[0].Journals.size(), 1u);
  // The entry is offered but marked as not recoverable.
  EXPECT_FALSE(recoveries[0].Journals[0].Recoverable);
  recoveries[0].Done(RecoveryChoice::Recover, 0);
  ASSERT_TRUE(WaitUntil([&] { return errors.size() == 1; }));
  // The error names the file and says it is not a take journal.
  EXPECT_EQ(errors[0].Text, "\"" + (journalDir / "take-broken.journal").string() + "\" is not a take journal");
  EXPECT_TRUE(saveDialogs.empty());
  errors[0].Closed();
  // Closing the error brings the offer back.
  ASSERT_TRUE(WaitUntil([&] { return recoveries.size() == 2; }));
}

TEST_F(AppJournal, AnOfferThatFindsATakeRunningWaitsUntilItsSaveFlowHasEnded) {
  leaveJournal(journalDir, {"Keys"}, kPlain, {{"Keys", {0x90, 60, 100}}});
  connectPorts({"Keys"});
  record("120", false);
  RunPosted();
  ASSERT_EQ(rec->State(), StateRecording);
  // The offer is asked for while a take runs. The listing is done, but no dialog may open yet.
  app->OfferRecovery();
  std::this_thread::sleep_for(300ms);  // the listing is in by now
  RunPosted();
  EXPECT_TRUE(recoveries.empty());

  app->StopButton()->click();
  RunPosted();
  ASSERT_EQ(saveDialogs.size(), 1u);
  // Still no dialog while the save dialog is open.
  EXPECT_TRUE(recoveries.empty()) << "not over the save dialog";
  saveDialogs[0].Done(std::nullopt);
  std::this_thread::sleep_for(100ms);
  RunPosted();
  // Nor while the question whether to drop the take is open.
  EXPECT_TRUE(recoveries.empty()) << "not over the question whether to drop the take";
  answer("Discard");
  ASSERT_TRUE(WaitUntil([&] { return recoveries.size() == 1; }));
  // Only the earlier journal is offered. The journal of the discarded take was removed.
  EXPECT_EQ(recoveries[0].Journals.size(), 1u) << "the take just dropped left nothing";
}

TEST_F(AppJournal, NothingLeftBehindOffersNothing) {
  app->OfferRecovery();
  std::this_thread::sleep_for(300ms);
  // The wait lets a listing finish, so an empty result is seen.
  RunPosted();
  EXPECT_TRUE(recoveries.empty());
}

// Each device's name, then its track as "time: bytes" lines: the whole take
// as the file would hold it, one string to compare.
std::vector<std::string> tracksOf(const model::Recording& take) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < take.Devices.size(); ++i) {
    lines.push_back(take.Devices[i].Name + (take.Devices[i].Disconnected ? " (lost)" : ""));
    // A device without a track still shows its name line.
    if (i >= take.Tracks.size()) continue;
    for (const auto& e : take.Tracks[i]) {
      std::string line = "  " + std::to_string(e.Timestamp.count()) + ":";
      for (uint8_t b : e.Message.Bytes()) line += " " + std::to_string(b);
      lines.push_back(line);
    }
  }
  return lines;
}

// Only the bytes of each track, without times, to say what was played.
std::vector<std::vector<std::vector<uint8_t>>> playedOf(const model::Recording& take) {
  std::vector<std::vector<std::vector<uint8_t>>> tracks;
  for (const auto& track : take.Tracks) {
    auto& out = tracks.emplace_back();
    for (const auto& e : track) out.emplace_back(e.Message.Bytes().begin(), e.Message.Bytes().end());
  }
  return tracks;
}

TEST_F(AppJournal, DevicesThatComeBackOrAppearDuringATakeShowInTheRowsTheFileAndTheCrashJournal) {
  using Rows = std::vector<DeviceRowView>;
  // The take starts with Keys only. Pads appears while it runs.
  connectPorts({"Keys"});
  record("120", false);
  waitListening({"Keys"});
  ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
  drv.Push("Keys", {0x90, 60, 100});
  drv.Push("Keys", {0x80, 60, 0});

  drv.RemovePort("Keys");
  // While gone, the Keys row is marked disconnected.
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows() == Rows{{"Keys (disconnected)", IndicatorGone, true}}; }));
  drv.AddPort("Keys");
  // Back under the same name, the row returns to normal, and its messages continue the same track.
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows() == Rows{{"Keys", IndicatorIdle, false}}; }))
      << "back under the same name";
  // The push is retried until it returns more than zero, so the note is not sent before the port
  // is taken up again.
  ASSERT_TRUE(WaitUntil([&] { return drv.Push("Keys", {0x90, 62, 90}) > 0; }));
  drv.Push("Keys", {0x80, 62, 0});

  drv.AddPort("Pads");
  const Rows both{{"Keys", IndicatorIdle, false}, {"Pads", IndicatorIdle, false}};
  // The new device gets a row after the existing one.
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows() == both; })) << "a row after the existing one";
  ASSERT_TRUE(WaitUntil([&] { return drv.Push("Pads", {0x99, 36, 80}) > 0; }));
  // The view shows all three notes, in two lanes.
  ASSERT_TRUE(WaitUntil([&] { return app->Take()->Layout().Notes().size() == 3; }));
  EXPECT_EQ(app->Take()->Layout().Lanes(), (std::vector<std::string>{"Keys", "Pads"}));

  // What a crash at this moment would leave behind.
  journal->Flush();
  ASSERT_TRUE(journal->Current());
  const fs::path crashed = tempDir() / "crashed.journal";
  fs::copy_file(journal->PathOf(*journal->Current()), crashed);

  app->StopButton()->click();
  RunPosted();
  ASSERT_EQ(saveDialogs.size(), 1u);
  saveDialogs[0].Done((tempDir() / "take.mid").string());
  ASSERT_EQ(saves.size(), 1u);
  const model::Recording& saved = saves[0].Take;
  // Keys keeps its messages from both before and after the disconnect in one track. Pads gets a
  // track of its own.
  EXPECT_EQ(playedOf(saved), (std::vector<std::vector<std::vector<uint8_t>>>{
                                 {{0x90, 60, 100}, {0x80, 60, 0}, {0x90, 62, 90}, {0x80, 62, 0}}, {{0x99, 36, 80}}}));
  // Keys is back, so it is not marked lost.
  EXPECT_EQ(tracksOf(saved).front(), "Keys");

  Result<model::Recording> recovered = journal::Recover(crashed);
  ASSERT_TRUE(recovered) << recovered.error().Text();
  // The recovered journal gives the same devices, times and bytes as the saved take.
  EXPECT_EQ(tracksOf(*recovered), tracksOf(saved));
}

}  // namespace
}  // namespace veltro::ui
