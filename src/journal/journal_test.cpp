// The journal behind a real Recorder (fake MIDI driver), and recovery from
// the files it leaves.
#include "journal/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "journal/format.hpp"
#include "journal/recovery.hpp"
#include "metronome/metronome.hpp"
#include "midi/drivers/fake_driver.hpp"
#include "recorder/recorder.hpp"
#include "temp_dir.hpp"

namespace veltro::journal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole take as text, LastNoteAt aside (a journal keeps no storing times).
std::string describe(const model::Recording& r) {
  // std::to_string prints the floating BPM with six decimals and the signature as
  // numerator/denominator, so 120 in 4/4 without a metronome track gives "bpm 120.000000 4/4", as
  // the expected strings further down show.
  std::string out = "bpm " + std::to_string(r.Take.BPM) + " " + std::to_string(r.Take.TimeSigNum) + "/" +
                    std::to_string(r.Take.TimeSigDenom) + (r.Take.MetronomeTrack ? " metronome" : "");
  // One line per device: its index, its name in brackets, its NoteCount, and " lost" when it was
  // disconnected. This lets a device lost in one take but not the other show up as a text
  // difference.
  for (size_t d = 0; d < r.Devices.size(); ++d) {
    out += "\ndevice " + std::to_string(d) + " [" + r.Devices[d].Name + "] notes " +
           std::to_string(r.Devices[d].NoteCount) + (r.Devices[d].Disconnected ? " lost" : "");
  }
  // Events are listed track by track in stored order, not merged or sorted. So a reordering inside
  // a track shows up in the comparison, as in the out-of-order-stamp test.
  for (size_t d = 0; d < r.Tracks.size(); ++d) {
    for (const auto& e : r.Tracks[d]) {
      // The stamp is printed as a raw count in nanoseconds, then each message byte in decimal; a
      // note-on 0x90 0x3C 0x64 at 1 s on track 0 reads "0 @1000000000 144 60 100".
      out += "\n" + std::to_string(d) + " @" + std::to_string(e.Timestamp.count());
      for (uint8_t b : e.Message) out += " " + std::to_string(b);
    }
  }
  // LastNoteAt is left out, so EXPECT_EQ on two descriptions compares everything the journal keeps
  // and nothing it cannot.
  return out;
}

// Spreads i over the two 7-bit data bytes, so each message in a test is distinct for i below 16384
// and every data byte stays under 128. For example, i = 300 gives {status, 44, 2}, since 300 % 128
// = 44 and 300 / 128 = 2.
midi::Message numbered(uint8_t status, int i) {
  return midi::Message{status, static_cast<uint8_t>(i % 128), static_cast<uint8_t>(i / 128 % 128)};
}

// The fake driver takes raw bytes, so a message is copied out into a vector for Push.
std::vector<uint8_t> bytes(const midi::Message& m) { return {m.begin(), m.end()}; }

// Polls until done() holds; generous, the test machine may be loaded.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  // The deadline is fixed once, so a slow done() eats into the limit instead of extending it.
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that became true during the final 10 ms
  // sleep still counts as met.
  return done();
}

uintmax_t sizeOf(const fs::path& p) {
  // The error_code overload keeps a missing file from throwing. Polls such as "size > 0" can
  // therefore start before the writer thread has created the file.
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  // A missing or unreadable file reads as size 0, the same as an empty one.
  return ec ? 0 : n;
}

// Collects every OnFailure call with its take and error text. The handler runs on the journal's
// writer thread while tests read from the test thread, hence the mutex.
class Failures {
 public:
  // The handler keeps a raw this pointer, so a Failures must outlive every Journal it was given
  // to. The fixture's TearDown resets the journal first for this reason.
  FailureHandler Handler() {
    return [this](TakeId take, const Error& error) {
      std::lock_guard lock(mu_);
      list_.emplace_back(take, error.Text());
    };
  }
  // Returns a copy taken under the lock, so the caller can compare or iterate while the writer
  // thread may still append.
  std::vector<std::pair<TakeId, std::string>> List() const {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  // mutable so that the const List can still lock it.
  mutable std::mutex mu_;
  std::vector<std::pair<TakeId, std::string>> list_;
};

// Each test gets a real Recorder on a fake MIDI driver with two ports. A Journal is attached only
// by the tests that call useJournal, and its failures are gathered in failures.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two folder levels below the temporary root, so the journal has to create both "state" and
    // "takes"; the permissions test checks the modes of both.
    dir = root / "state" / "takes";
    // Both ports exist before any Start that names them.
    driver.SetPorts({"Keys", "Pads"});
    // The driver is passed by pointer; it is declared before rec, so it outlives the recorder.
    rec = recorder::Recorder::New(nullptr, capture::Options{.PollInterval = 50ms, .Driver = &driver});
    recorder::Callbacks cb;
    // Counts disconnections so a test can wait for the loss to be processed. The counter is atomic
    // because the callback and the test may run on different threads.
    cb.OnDeviceDisconnected = [this](int64_t) { ++lost; };
    rec->SetCallbacks(cb);
  }
  void TearDown() override {
    // The recorder goes first, so nothing more reaches the journal's observer methods while the
    // journal's destructor drains its queue and closes its files.
    rec.reset();
    journal.reset();
  }

  void useJournal(const fs::path& folder) {
    // The folder is passed explicitly, so no test depends on the environment's state folder unless
    // it means to.
    journal = Journal::New({.Dir = folder, .OnFailure = failures.Handler()});
    rec->SetTakeObserver(journal);
  }
  // Ends the journal as a process exit would.
  void closeJournal() {
    // The recorder is detached before the reset, so the reset can end the Journal and release its
    // file locks. The List checks that follow need exactly that, as a process exit would give.
    rec->SetTakeObserver(nullptr);
    journal.reset();
  }
  bool listening(const std::vector<std::string>& ports) {
    // Waits up to 20 s per port for the fake driver to report it is listening. all_of stops at the
    // first port that times out, and the test then fails its ASSERT.
    return std::all_of(ports.begin(), ports.end(), [&](const std::string& p) { return driver.WaitListening(p, 20s); });
  }
  std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    // With the error_code overload, a folder that does not exist gives an empty list instead of
    // throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    return names;
  }

  // temp must stay declared before root, which is initialized from temp.Path(); members are
  // initialized in declaration order.
  veltro::testing::TempDir temp;
  // dir is left empty here and set in SetUp.
  fs::path root = temp.Path(), dir;
  midi::drivers::fake::Driver driver;
  std::unique_ptr<recorder::Recorder> rec;
  std::shared_ptr<Journal> journal;
  Failures failures;
  std::atomic<int> lost{0};
};

// Unusual settings (133 BPM, 5/8, a metronome track) with no count-in, so a header field lost in
// the journal changes describe's first line.
const recorder::Config kPlain{.Take = {.BPM = 133, .TimeSigNum = 5, .TimeSigDenom = 8, .MetronomeTrack = true}};

TEST_F(JournalTest, ARecoveredTakeEqualsTheTakeStopReturned) {
  // Two threads push to different ports at once, so the journal sees interleaved Stored calls from
  // both devices.
  useJournal(dir);
  ASSERT_TRUE(rec->Start({"Keys", "Pads"}, kPlain));
  ASSERT_TRUE(listening({"Keys", "Pads"}));

  // Both ports at once, as input threads deliver them.
  std::thread keys([&] {
    // 500 note-ons on Keys, numbered 0 to 499.
    for (int i = 0; i < 500; ++i) driver.Push("Keys", bytes(numbered(0x90, i)));
  });
  std::thread pads([&] {
    // Pads gets 500 control changes plus a program change whenever i % 50 == 0 (i = 0, 50, ...,
    // 450). That makes ten extra, 510 messages in all.
    for (int i = 0; i < 500; ++i) {
      driver.Push("Pads", bytes(numbered(0xB1, i)));
      if (i % 50 == 0) driver.Push("Pads", {0xC1, static_cast<uint8_t>(i % 128)});
    }
  });
  keys.join();
  pads.join();
  // Removing the port disconnects Pads mid-take. The wait for the callback makes the loss happen
  // before Stop, so it is journaled as a Lost event.
  driver.RemovePort("Pads");
  ASSERT_TRUE(eventually([&] { return lost.load() == 1; }));
  // Keys still records after Pads is gone, bringing Keys to 500 + 1 = 501 messages.
  driver.Push("Keys", {0xC0, 0x05});
  const auto take = rec->Stop();
  ASSERT_TRUE(take);
  // Read right after Stop on the same thread, as LastEnded requires, to name this take's file.
  const auto id = journal->LastEnded();
  ASSERT_TRUE(id);
  EXPECT_FALSE(journal->Current());
  // Flush, so the whole take is on disk before Recover reads the file independently of the
  // journal.
  journal->Flush();

  auto back = Recover(journal->PathOf(*id));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(describe(*back), describe(*take));
  // NoteCount counts every stored message, not only note-ons: 500 note-ons plus the program change
  // pushed after the loss.
  EXPECT_EQ(take->Devices[0].NoteCount, 501);
  // 500 control changes plus 10 program changes.
  EXPECT_EQ(take->Devices[1].NoteCount, 510);
  EXPECT_TRUE(take->Devices[1].Disconnected);
  // Storing times are not kept; the recovered ones fall where the take was.
  for (size_t d = 0; d < 2; ++d) {
    // The journal stores no storing times, so recovered LastNoteAt values are rebuilt and only
    // need to land within 2 s of the real ones.
    const auto gap = back->Devices[d].LastNoteAt - take->Devices[d].LastNoteAt;
    EXPECT_LT(std::chrono::abs(gap), 2s) << "device " << d;
  }
  // A normal take reports no failure.
  EXPECT_TRUE(failures.List().empty());
}

TEST_F(JournalTest, ATakeNotDiscardedStaysHiddenUntilItsProcessLetsGoThenIsListed) {
  useJournal(dir);
  // One bar of 3/4 at 400 BPM is a count-in of 3 × 150 ms = 450 ms.
  const recorder::Config countIn{.Take = {.BPM = 400, .TimeSigNum = 3, .TimeSigDenom = 4, .Metronome = true},
                                 .CountInBars = 1};
  ASSERT_TRUE(rec->Start({"Keys", "Pads"}, countIn));
  // The ports listen from the start, and what is played in the count-in is
  // kept and journaled before the recording's mark.
  ASSERT_TRUE(listening({"Keys", "Pads"}));
  // Stamped after the first click (which comes kClickLead after Start):
  // what came before it is not part of the take.
  driver.Push("Pads", bytes(numbered(0x91, 0)), Clock::now() + metronome::kClickLead);
  // Waits until the count-in is over and the recorder is recording before the Keys messages are
  // sent.
  ASSERT_TRUE(eventually([&] { return rec->State() == model::StateRecording; }));
  for (int i = 0; i < 40; ++i) driver.Push("Keys", bytes(numbered(0x90, i)));
  // The take is stopped without a Discard, so its file stays behind as after an unsaved exit.
  const auto take = rec->Stop();  // as the window's close handler does; no Discard follows
  ASSERT_TRUE(take);
  // Wall-clock time after Stop: an upper bound for the take's recorded start time.
  const auto started = std::chrono::system_clock::now();
  journal->Flush();

  // This process still holds the file's flock, so List in the same folder must not offer it.
  auto listed = List(dir);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "this process still owns the take";

  // The path is taken while the Journal still exists, because PathOf needs it.
  const fs::path path = journal->PathOf(*journal->LastEnded());
  // Ending the journal releases the lock, so the take is now listed as a leftover.
  closeJournal();
  listed = List(dir);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const Summary& s = listed->front();
  EXPECT_EQ(s.Path, path);
  EXPECT_EQ(s.Devices, (std::vector<std::string>{"Keys", "Pads"}));
  // 41 messages: the single Pads message from the count-in plus 40 from Keys.
  EXPECT_EQ(s.Messages, 41);
  EXPECT_TRUE(s.Ended);
  EXPECT_FALSE(s.Damaged);
  EXPECT_TRUE(s.Recoverable);
  // The length reaches at least the last message's stamp on Keys, and stays below a generous
  // minute.
  EXPECT_GE(s.Length, take->Tracks[0].back().Timestamp);
  EXPECT_LT(s.Length, 60s);
  // Started lies before Stop returned and less than a minute before it.
  EXPECT_LE(s.Started, started);
  EXPECT_GT(s.Started, started - 60s);

  auto back = Recover(path);
  ASSERT_TRUE(back);
  // The take rebuilt from the file matches the one Stop returned, count-in message included.
  EXPECT_EQ(describe(*back), describe(*take));
}

// Messages are timed from beat 0 of the count-in; the marks must be too, or a
// take whose last message came early is listed and recovered a bar short.
TEST_F(JournalTest, ACountInTakeIsListedAsLongAsItRanFromTheCountInsFirstBeat) {
  useJournal(dir);
  // 3 beats at 400 BPM: a count-in of 450 ms.
  const recorder::Config countIn{.Take = {.BPM = 400, .TimeSigNum = 3, .TimeSigDenom = 4, .Metronome = true},
                                 .CountInBars = 1};
  // 60 / 400 = 0.15 s per beat, times 3 beats.
  constexpr auto kCountIn = 450ms;
  ASSERT_TRUE(rec->Start({"Keys"}, countIn));
  ASSERT_TRUE(listening({"Keys"}));
  // Pushed during the count-in, so the take's first stamp is before the recording mark.
  driver.Push("Keys", bytes(numbered(0x90, 0)));
  ASSERT_TRUE(eventually([&] { return rec->State() == model::StateRecording; }));
  // Records for about 200 ms after the count-in; Elapsed then gives how long it actually ran.
  std::this_thread::sleep_for(200ms);
  const auto recorded = rec->Elapsed();
  ASSERT_TRUE(rec->Stop());
  const fs::path path = journal->PathOf(*journal->LastEnded());
  closeJournal();

  auto listed = List(dir);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Path, path);
  // The listed length counts from the count-in's first beat, so it is at least 450 ms plus the
  // recorded time; a length measured from the recording mark would come out a bar short.
  EXPECT_GE(listed->front().Length, kCountIn + recorded);
  // The 5 s margin allows for a loaded machine.
  EXPECT_LT(listed->front().Length, kCountIn + recorded + 5s);
}

TEST_F(JournalTest, DiscardDeletesTheEndedTakeOrStopsJournalingARunningOne) {
  useJournal(dir);
  ASSERT_TRUE(rec->Start({"Keys"}, kPlain));
  ASSERT_TRUE(listening({"Keys"}));
  for (int i = 0; i < 10; ++i) driver.Push("Keys", bytes(numbered(0x90, i)));
  ASSERT_TRUE(rec->Stop());
  // The first take ends and keeps its file until the Discard below.
  const TakeId first = *journal->LastEnded();
  journal->Flush();
  // Flush first, because the file is written on the writer thread.
  ASSERT_TRUE(fs::exists(journal->PathOf(first)));
  journal->Discard(first);
  // Discard only queues the deletion; Flush waits until the file is gone.
  journal->Flush();
  EXPECT_FALSE(fs::exists(journal->PathOf(first)));

  // Discarded while still running (the owner gave the take up).
  ASSERT_TRUE(rec->Start({"Keys"}, kPlain));
  ASSERT_TRUE(listening({"Keys"}));
  // Current is set as soon as Start has begun the take.
  const TakeId second = *journal->Current();
  // Every take gets a new id.
  EXPECT_NE(second, first);
  // The note-on comes before the Discard and the note-off after it; both must stay in the recorded
  // take.
  driver.Push("Keys", {0x90, 0x40, 0x40});
  journal->Discard(second);
  driver.Push("Keys", {0x80, 0x40, 0x40});
  const auto take = rec->Stop();
  ASSERT_TRUE(take);
  // Discard only stops journaling; the take Stop returns still has both messages.
  EXPECT_EQ(take->Tracks[0].size(), 2u);
  journal->Flush();
  // Discarding the running take deleted its file as well, so the folder ends up empty.
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{});
  EXPECT_TRUE(failures.List().empty());
}

TEST_F(JournalTest, DataReachesTheFileWhileTheTakeRunsWithoutAStopOrFlush) {
  useJournal(dir);
  ASSERT_TRUE(rec->Start({"Keys"}, kPlain));
  ASSERT_TRUE(listening({"Keys"}));
  // The path is known at once; the file itself appears shortly afterwards on the writer thread.
  const fs::path path = journal->PathOf(*journal->Current());
  // The first bytes to appear are the take's header, written before any message arrives.
  ASSERT_TRUE(eventually([&] { return sizeOf(path) > 0; }));
  const auto headerOnly = sizeOf(path);

  const auto sent = Clock::now();
  for (int i = 0; i < 50; ++i) driver.Push("Keys", bytes(numbered(0x90, i)));
  // Neither Stop nor Flush is called. The data must get to the file on the writer's own schedule.
  ASSERT_TRUE(eventually([&] { return sizeOf(path) > headerOnly; }));
  const auto arrived = Clock::now() - sent;
  // The writer takes whatever is queued every 100 ms; the figure is for the
  // log only, the machine may be loaded.
  std::printf("first data in the file after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(arrived).count()));
  // Read while the writer holds it: whole blocks only, all 50 within a while.
  ASSERT_TRUE(eventually([&] {
    // The file is read while still open for writing. Recover is retried until it sees all 50
    // messages, since only whole blocks count and later blocks may still be queued.
    auto now = Recover(path);
    return now && now->Tracks[0].size() == 50;
  }));
  auto seen = Recover(path);
  // The last message recovered is the 50th one pushed, i = 49.
  EXPECT_EQ(seen->Tracks[0].back().Message, numbered(0x90, 49));
  ASSERT_TRUE(rec->Stop());
}

TEST_F(JournalTest, FoldersAndFilesAreTheOwnersOnlyWhateverTheUmask) {
  // A umask of 0277 takes the owner's write bit away. Ending up with 0700 and 0600 shows the
  // journal sets its modes itself instead of relying on the process umask.
  const mode_t old = ::umask(0277);
  useJournal(dir);
  ASSERT_TRUE(rec->Start({"Keys"}, kPlain));
  ASSERT_TRUE(rec->Stop());
  // The umask is restored only after Flush, so every folder and file was made under it.
  journal->Flush();
  ::umask(old);
  struct stat st{};
  // Both folders the journal created are checked, not only the innermost one.
  for (const fs::path& folder : {root / "state", dir}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  ASSERT_EQ(::stat(journal->PathOf(*journal->LastEnded()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(JournalTest, AnUnwritableFolderLeavesTheTakeIntactAndIsReportedOnce) {
  // A regular file stands where a folder should be, so creating "file/takes" fails with "not a
  // directory".
  std::ofstream(root / "file") << "in the way";
  useJournal(root / "file" / "takes");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(rec->Start({"Keys", "Pads"}, kPlain));
  ASSERT_TRUE(listening({"Keys", "Pads"}));
  // The id is read now so the reported failure can be matched to this take.
  const TakeId id = *journal->Current();
  for (int i = 0; i < 100; ++i) driver.Push("Keys", bytes(numbered(0x90, i)));
  // The failure must be reported while the take runs; the Pads messages that follow show that the
  // take goes on after it.
  ASSERT_TRUE(eventually([&] { return !failures.List().empty(); }));
  for (int i = 0; i < 100; ++i) driver.Push("Pads", bytes(numbered(0x91, i)));
  const auto take = rec->Stop();
  journal->Flush();
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(take);
  // The take itself lost nothing: 100 messages on each device.
  ASSERT_EQ(take->Tracks[0].size(), 100u);
  ASSERT_EQ(take->Tracks[1].size(), 100u);
  EXPECT_EQ(take->Tracks[1][99].Message, numbered(0x91, 99));
  const std::string error = "create journal folder \"" + (root / "file" / "takes").string() + "\": not a directory";
  // Exactly one report for the take, though 200 messages were stored after the folder failed.
  EXPECT_EQ(failures.List(), (std::vector<std::pair<TakeId, std::string>>{{id, error}}));
  // The size check keeps substr(20) from throwing; the first 20 characters of the logged line are
  // skipped, and the rest must match exactly.
  ASSERT_GT(log.size(), 20u);
  EXPECT_EQ(log.substr(20), "crash protection is off for this take: " + error + "\n");
}

TEST_F(JournalTest, AJournalDeletedDuringItsTakeIsReportedOnceAndTheTakeGoesOn) {
  useJournal(dir);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(rec->Start({"Keys"}, kPlain));
  ASSERT_TRUE(listening({"Keys"}));
  const TakeId id = *journal->Current();
  const fs::path path = journal->PathOf(id);
  // Waits until the header is written, so the file exists to be deleted.
  ASSERT_TRUE(eventually([&] { return sizeOf(path) > 0; }));
  for (int i = 0; i < 10; ++i) driver.Push("Keys", bytes(numbered(0x90, i)));
  // The file is deleted while the writer still has it open. The ten messages before and after the
  // removal are both part of the take.
  ASSERT_TRUE(fs::remove(path));
  for (int i = 10; i < 20; ++i) driver.Push("Keys", bytes(numbered(0x90, i)));
  // The journal notices the deletion on its own and reports it.
  ASSERT_TRUE(eventually([&] { return !failures.List().empty(); }));
  const auto take = rec->Stop();
  journal->Flush();
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(take);
  // All 20 messages are kept in the take despite the lost journal.
  EXPECT_EQ(take->Tracks[0].size(), 20u);
  const std::string error = "take journal \"" + path.string() + "\" was deleted";
  EXPECT_EQ(failures.List(), (std::vector<std::pair<TakeId, std::string>>{{id, error}}));
  ASSERT_GT(log.size(), 20u);
  EXPECT_EQ(log.substr(20), "crash protection is off for this take: " + error + "\n");
  // The journal does not recreate the deleted file.
  EXPECT_FALSE(fs::exists(path));
}

// Where the disk fills up mid-take: writes beyond a file-size limit fail.
class FileSizeLimit {
 public:
  // Lowers only the soft limit on file size, so the destructor can raise it back to the old value.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // SIGXFSZ is ignored so that a write past the limit fails with an error ("file too large")
    // instead of killing the test process.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // Restores the old limit and signal handler, in the reverse order of setting them.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST_F(JournalTest, ADiskFullMidTakeStopsOnlyTheJournalAndWhatWasWrittenRecovers) {
  useJournal(dir);
  std::vector<model::RecordedEvent> sent;
  ::testing::internal::CaptureStderr();
  {
    // A 2000-byte limit: the header and a few blocks fit, and later writes fail.
    FileSizeLimit limit(2000);
    ASSERT_TRUE(rec->Start({"Keys"}, kPlain));
    ASSERT_TRUE(listening({"Keys"}));
    // In rounds, so several blocks land before the limit is reached.
    for (int round = 0; round < 20 && failures.List().empty(); ++round) {
      // round * 40 + i numbers every message across rounds, so the recovered prefix can be checked
      // message by message.
      for (int i = 0; i < 40; ++i) driver.Push("Keys", bytes(numbered(0x90, round * 40 + i)));
      std::this_thread::sleep_for(150ms);
    }
    ASSERT_TRUE(eventually([&] { return !failures.List().empty(); }));
    // These 100 messages come after the failure; they reach the take but not the journal.
    for (int i = 0; i < 100; ++i) driver.Push("Keys", {0xC0, 0x05});
  }
  const auto take = rec->Stop();
  journal->Flush();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(take);
  const fs::path path = journal->PathOf(*journal->LastEnded());

  ASSERT_EQ(failures.List().size(), 1u);
  EXPECT_EQ(failures.List()[0].second, "write take journal \"" + path.string() + "\": file too large");
  // The failure is logged once, not once per failed write.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // The take's last message is one of those pushed after the failure.
  EXPECT_EQ(take->Tracks[0].back().Message, (midi::Message{0xC0, 0x05}));

  auto back = Recover(path);
  ASSERT_TRUE(back) << back.error().Text();
  const auto& got = back->Tracks[0];
  const auto& all = take->Tracks[0];
  // More than one round's worth made it to disk, but not everything.
  ASSERT_GT(got.size(), 40u);
  ASSERT_LT(got.size(), all.size());
  // What was recovered is an exact prefix of the take: same messages and same stamps, in order.
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].Message, all[i].Message) << i;
    ASSERT_EQ(got[i].Timestamp, all[i].Timestamp) << i;
  }
}

TEST_F(JournalTest, TakesInARowEachGetTheirOwnFile) {
  useJournal(dir);
  std::vector<std::optional<model::Recording>> takes;
  std::vector<TakeId> ids;
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(rec->Start({"Keys"}, kPlain));
    ASSERT_TRUE(listening({"Keys"}));
    // Take n gets n + 1 messages with status 0x90 + n, so the contents of the three takes differ.
    for (int i = 0; i <= n; ++i) driver.Push("Keys", bytes(numbered(0x90 + n, i)));
    takes.push_back(rec->Stop());
    ids.push_back(*journal->LastEnded());
  }
  // Only the middle take is discarded; its neighbours must stay whole.
  journal->Discard(ids[1]);
  journal->Flush();
  for (int n : {0, 2}) {
    auto back = Recover(journal->PathOf(ids[n]));
    ASSERT_TRUE(back);
    EXPECT_EQ(describe(*back), describe(*takes[n]));
  }
  EXPECT_FALSE(fs::exists(journal->PathOf(ids[1])));
  // Two files remain: the first and last takes.
  EXPECT_EQ(filesIn(dir).size(), 2u);
}

// Writes a journal with chosen contents, as a take of the past left it.
fs::path writeJournal(const fs::path& folder, const std::string& name, const format::Header& h, int messages, bool lose,
                      bool end, size_t cutTail = 0) {
  format::Encoder e;
  e.Start(h);
  // The recording mark is 1 s after Started.
  e.RecordingBegan(h.Started + 1s);
  for (int i = 0; i < messages; ++i) {
    // Message i goes to device i % device count at i seconds, and each one is sealed after it is
    // added.
    e.Message(i % h.Devices.size(), std::chrono::seconds(i), midi::Message{0xF8});
    e.Seal();
  }
  // Optionally marks device 0 lost at 100 s.
  if (lose) e.Lost(0, 100s);
  // With an end mark at 120 s, the listed length is 120 s instead of the last message's stamp.
  if (end) e.End(120s);
  e.Seal();
  std::vector<uint8_t> data = e.Bytes();
  // cutTail drops bytes off the end, as a torn write would. With seven messages and 3 bytes cut,
  // torn.journal is listed as damaged, not ended, with all 7 messages and a length of 6 s, the
  // last message's stamp.
  data.resize(data.size() - cutTail);
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  return folder / name;
}

std::chrono::system_clock::time_point day(int y, unsigned m, unsigned d) {
  // Midnight UTC on the given date.
  return std::chrono::sys_days(std::chrono::year(y) / m / d);
}

// One line per summary: file name, start date in UTC, length in whole seconds, message count,
// bracketed device names, then the flags.
std::string render(const Summary& s) {
  const auto days = std::chrono::floor<std::chrono::days>(s.Started);
  const std::chrono::year_month_day ymd(days);
  std::string out = s.Path.filename().string() + " " + std::to_string(int(ymd.year())) + "-" +
                    std::to_string(unsigned(ymd.month())) + "-" + std::to_string(unsigned(ymd.day())) + " " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.Length).count()) + "s " +
                    std::to_string(s.Messages) + " msgs";
  for (const auto& d : s.Devices) out += " [" + d + "]";
  if (s.Damaged) out += " damaged";
  if (s.Ended) out += " ended";
  if (!s.Recoverable) out += " unrecoverable";
  return out;
}

TEST(JournalList, ListsEveryJournalNoOneHoldsNewestFirst) {
  const veltro::testing::TempDir temp;
  const fs::path dir = temp.Path();
  ASSERT_FALSE(dir.empty());
  auto header = [](std::chrono::system_clock::time_point started, std::vector<std::string> devices) {
    return format::Header{.Started = started,
                          .Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4, .MetronomeTrack = false},
                          .Devices = std::move(devices)};
  };
  // Three messages at 0, 1 and 2 s over two devices, a loss, and an end mark at 120 s.
  writeJournal(dir, "stopped.journal", header(day(2024, 1, 1), {"Keys", "Pads"}), 3, true, true);
  writeJournal(dir, "torn.journal", header(day(2025, 6, 1), {"Keys"}), 7, false, true, 3);
  // No end mark, as from a killed process; its length runs to the last message at 1 s.
  writeJournal(dir, "killed.journal", header(day(2023, 3, 9), {"Drums"}), 2, false, false);
  const fs::path held = writeJournal(dir, "held.journal", header(day(2026, 1, 1), {"Keys"}), 1, false, false);
  // A zero-byte journal. Its listed date comes from the file's modification time set below, as the
  // expected line shows.
  std::ofstream(dir / "empty.journal").flush();
  fs::last_write_time(dir / "empty.journal", std::chrono::file_clock::from_sys(day(2020, 2, 2)));
  // Files not named *.journal, a leading-dot temporary name and a directory named *.journal are
  // all skipped.
  std::ofstream(dir / "notes.txt") << "not a journal";
  std::ofstream(dir / ".take.journal.part0") << "being created";
  fs::create_directory(dir / "folder.journal");

  // Another process's running take: its writer holds the lock.
  const int fd = ::open(held.c_str(), O_RDONLY);
  // A second open of the same file gets its own flock lock, which stands for another process's
  // running take.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto listed = List(dir);
  ::close(fd);
  ASSERT_TRUE(listed) << listed.error().Text();

  std::vector<std::string> lines;
  for (const Summary& s : *listed) lines.push_back(render(s));
  // Sorted newest start first. held.journal is missing because it was locked; the skipped files
  // are not listed.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "torn.journal 2025-6-1 6s 7 msgs [Keys] damaged",
                       "stopped.journal 2024-1-1 120s 3 msgs [Keys] [Pads] ended",
                       "killed.journal 2023-3-9 1s 2 msgs [Drums]",
                       "empty.journal 2020-2-2 0s 0 msgs damaged unrecoverable",
                   }));
  EXPECT_EQ(listed->front().Path, dir / "torn.journal");

  // A folder that does not exist lists as empty rather than as an error.
  auto missing = List(dir / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

TEST(JournalList, TakesOverInTheirCountInAreDeletedQuietlyNotListed) {
  const veltro::testing::TempDir temp;
  const fs::path dir = temp.Path();
  ASSERT_FALSE(dir.empty());
  const format::Header h{.Started = day(2026, 1, 1),
                         .Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4, .MetronomeTrack = false},
                         .Devices = {"Keys"}};
  // A header alone: the take died in its count-in before any recording mark.
  format::Encoder killed;  // killed in the count-in: the header alone
  killed.Start(h);
  writeBytes(dir / "killed.journal", killed.Bytes());
  // Lost and End with no recording mark: stopped in the count-in.
  format::Encoder stopped;  // stopped in the count-in, a device lost meanwhile
  stopped.Start(h);
  stopped.Lost(0, 0s);
  stopped.End(0s);
  writeBytes(dir / "stopped.journal", stopped.Bytes());
  // One message at 0 s with a recording mark, so this one is listed.
  writeJournal(dir, "recorded.journal", h, 1, false, false);

  ::testing::internal::CaptureStderr();
  auto listed = List(dir);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> lines;
  for (const Summary& s : *listed) lines.push_back(render(s));
  EXPECT_EQ(lines, (std::vector<std::string>{"recorded.journal 2026-1-1 0s 1 msgs [Keys]"}));
  // Both count-in-only journals are deleted by List itself.
  EXPECT_FALSE(fs::exists(dir / "killed.journal"));
  EXPECT_FALSE(fs::exists(dir / "stopped.journal"));
  // The deletion is silent: nothing is written to stderr.
  EXPECT_EQ(log, "");
}

TEST(JournalList, AJournalThatLostItsHeaderGivesItsEventsWithTheDefaultSettings) {
  const veltro::testing::TempDir temp;
  const fs::path dir = temp.Path();
  ASSERT_FALSE(dir.empty());
  const auto began = day(2026, 3, 4) + 10h;
  format::Encoder e;
  // Started is 2 s before the recording mark, to show which of the two the listing uses once the
  // header is unreadable.
  e.Start({.Started = began - 2s,
           .Take = {.BPM = 133, .TimeSigNum = 5, .TimeSigDenom = 8, .MetronomeTrack = true},
           .Devices = {"Keys", "Pads"}});
  // The size after Start is where the header ends.
  const size_t headerEnd = e.Bytes().size();
  e.RecordingBegan(began);
  e.Message(0, 1s, midi::Message{0x90, 0x3C, 0x64});
  e.Message(1, 2s, midi::Message{0xC0, 0x05});
  e.Seal();
  // The loss of device 1 at 3 s comes before a later message on device 0.
  e.Lost(1, 3s);
  e.Message(0, 4s, midi::Message{0x80, 0x3C, 0x00});
  e.End(5s);
  std::vector<uint8_t> data = e.Bytes();
  // One bit inside the header is flipped to damage it without touching the events after it.
  data[headerEnd - 10] ^= 0x01;
  writeBytes(dir / "take.journal", data);

  auto listed = List(dir);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  const Summary& s = listed->front();
  // With the header lost, devices are named "device 1" and "device 2". The 3 messages exclude the
  // Lost event, the length of 5 s comes from the end mark, and both damaged and ended are shown.
  EXPECT_EQ(render(s), "take.journal 2026-3-4 5s 3 msgs [device 1] [device 2] damaged ended");
  EXPECT_TRUE(s.HeaderLost);
  // With no readable header, Started falls back to the recording mark.
  EXPECT_EQ(s.Started, began);

  auto back = Recover(dir / "take.journal");
  ASSERT_TRUE(back) << back.error().Text();
  // Default settings of 120 BPM, 4/4 and no metronome track replace the lost ones. The events, the
  // loss of device 1 and the per-device counts still come through.
  EXPECT_EQ(describe(*back),
            "bpm 120.000000 4/4\n"
            "device 0 [device 1] notes 2\n"
            "device 1 [device 2] notes 1 lost\n"
            "0 @1000000000 144 60 100\n"
            "0 @4000000000 128 60 0\n"
            "1 @2000000000 192 5");
}

// A stamp earlier than the one before it (a clock estimate that stepped
// back) comes back as it was stored, and the events after it keep theirs;
// the take's length runs to its end mark.
TEST(JournalList, StampsOutOfOrderComeBackEachAtItsOwnTime) {
  const veltro::testing::TempDir temp;
  const fs::path dir = temp.Path();
  ASSERT_FALSE(dir.empty());
  format::Encoder e;
  e.Start({.Started = day(2026, 3, 4), .Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, .Devices = {"Keys"}});
  e.RecordingBegan(day(2026, 3, 4));
  // The third stamp, 50 ms, is earlier than the 100 ms before it.
  for (const auto t : {0ms, 100ms, 50ms, 200ms, 300ms}) e.Message(0, t, midi::Message{0x90, 0x3C, 0x64});
  e.End(2s);
  e.Seal();
  writeBytes(dir / "take.journal", e.Bytes());

  auto back = Recover(dir / "take.journal");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(describe(*back),
            "bpm 120.000000 4/4\n"
            "device 0 [Keys] notes 5\n"
            "0 @0 144 60 100\n"
            "0 @100000000 144 60 100\n"
            "0 @50000000 144 60 100\n"
            "0 @200000000 144 60 100\n"
            "0 @300000000 144 60 100");
  // The length is taken from the end mark, not from the largest stamp.
  EXPECT_EQ(back->Length, 2s);
}

// A journal that claims gigabytes (a sparse file: a crash can leave its size
// grown and its data unwritten) is listed and recovered in bounded memory.
TEST(JournalList, AHugeSparseJournalIsListedAndRecoveredInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory grows with what the child touches, so a
  // bound on the address space says nothing there; under ThreadSanitizer the
  // child forked from a threaded parent does not finish.
  GTEST_SKIP() << "address-space bound not meaningful under a sanitizer";
#endif
  const veltro::testing::TempDir temp;
  const fs::path dir = temp.Path();
  ASSERT_FALSE(dir.empty());
  format::Encoder e;
  e.Start({.Started = day(2026, 3, 4), .Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, .Devices = {"Keys"}});
  e.RecordingBegan(day(2026, 3, 4));
  e.Message(0, 1s, midi::Message{0x90, 0x3C, 0x64});
  e.Seal();
  // The size of the file up to the end of the first sealed block.
  const size_t first = e.Bytes().size();
  e.Message(0, 2s, midi::Message{0x80, 0x3C, 0x00});
  e.Seal();
  const fs::path path = dir / "sparse.journal";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(e.Bytes().data()), static_cast<std::streamsize>(first));
    // Seeks to 1 GiB, leaving a hole that reads as zeros, before the second block is written.
    out.seekp(std::streamoff{1} << 30);
    out.write(reinterpret_cast<const char*>(e.Bytes().data() + first),
              static_cast<std::streamsize>(e.Bytes().size() - first));
  }

  // In a child whose address space has room for a few blocks, not the file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // VmSize in /proc/self/status is the child's current address space in kiB.
    long vmKiB = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmSize:")) vmKiB = std::stol(line.substr(7));
    }
    // The child's current size plus 256 MiB. For example, a VmSize of 100000 kiB gives 102400000 +
    // 268435456 bytes, far below what reading the 1 GiB file into memory would need.
    const rlim_t limit = static_cast<rlim_t>(vmKiB) * 1024 + (rlim_t{256} << 20);
    const rlimit rl{limit, limit};
    // Each exit code names the step that failed, so the parent's status check can tell them apart;
    // _exit skips the inherited test framework's exit handlers.
    if (vmKiB == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
    auto listed = List(dir);
    // Both messages are found on either side of the hole, and the hole itself makes the journal
    // damaged.
    if (!listed || listed->size() != 1 || listed->front().Messages != 2 || !listed->front().Damaged) ::_exit(3);
    auto back = Recover(path);
    if (!back || back->Tracks[0].size() != 2 || back->Tracks[0][1].Timestamp != 2s) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by the address-space limit shows up as a signal, not an exit code.
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST(JournalList, RecoverAndRemoveSayWhatIsWrong) {
  const veltro::testing::TempDir temp;
  const fs::path dir = temp.Path();
  ASSERT_FALSE(dir.empty());
  // A file that does not start like a take journal.
  std::ofstream(dir / "song.journal") << "MThd";
  // A file whose start passes as a journal but whose header is garbage, so the error is about the
  // header.
  std::ofstream(dir / "headless.journal") << "VLTRJRNL" << std::string("\1\0\0\0", 4) << "garbage!";
  const fs::path held = writeJournal(dir, "held.journal",
                                     {.Started = day(2026, 1, 1),
                                      .Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4, .MetronomeTrack = false},
                                      .Devices = {"Keys"}},
                                     1, false, false);
  // Each expected message quotes the full path, so q holds the opening quote and the folder.
  const std::string q = "\"" + dir.string();

  auto foreign = Recover(dir / "song.journal");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), q + "/song.journal\" is not a take journal");
  auto headless = Recover(dir / "headless.journal");
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error().Text(), "take journal " + q + "/headless.journal\" has no readable header");
  auto missing = Recover(dir / "gone.journal");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open take journal " + q + "/gone.journal\": no such file or directory");

  const int fd = ::open(held.c_str(), O_RDONLY);
  // While another open file holds the lock, Remove must refuse and leave the file in place.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto refused = Remove(held);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "remove take journal " + q + "/held.journal\": in use by a running take");
  EXPECT_TRUE(fs::exists(held));
  ::close(fd);
  // Once the lock is released, Remove deletes the file.
  EXPECT_TRUE(Remove(held));
  EXPECT_FALSE(fs::exists(held));
  // Removing a file that is already gone is an error that says so.
  auto again = Remove(held);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "remove take journal " + q + "/held.journal\": no such file or directory");
}

// The last note's place is the recording start plus the stamp, both read from
// the file: a crafted pair beyond the clock's range is held at its ends.
TEST(JournalList, ALastNoteBeyondTheClockIsHeldAtItsEnds) {
  using TimePoint = std::chrono::system_clock::time_point;
  const veltro::testing::TempDir temp;
  const fs::path dir = temp.Path();
  ASSERT_FALSE(dir.empty());
  // Each case gives a recording mark and a stamp, and the LastNoteAt expected from them.
  const struct {
    TimePoint began;
    std::chrono::nanoseconds stamp;
    TimePoint lastNote;
  } cases[] = {
      {day(2026, 1, 1), 90s, day(2026, 1, 1) + 90s},
      {TimePoint::max() - 1s, 2s, TimePoint::max()},
      {TimePoint::min() + 1s, -2s, TimePoint::min()},
      {TimePoint::max(), std::chrono::nanoseconds::max(), TimePoint::max()},
  };
  // Each case overwrites the same file; trunc drops what the previous, possibly longer case left
  // behind.
  for (const auto& c : cases) {
    format::Encoder e;
    e.Start(
        {.Started = day(2026, 1, 1), .Take = {.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, .Devices = {"Keys"}});
    e.RecordingBegan(c.began);
    e.Message(0, c.stamp, midi::Message{0xF8});
    e.Seal();
    std::ofstream(dir / "odd.journal", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(e.Bytes().data()), e.Bytes().size());
    auto back = Recover(dir / "odd.journal");
    ASSERT_TRUE(back);
    // For example, max() minus 1 s plus 2 s and min() plus 1 s minus 2 s are held at max() and
    // min(), instead of wrapping around.
    EXPECT_EQ(back->Devices[0].LastNoteAt, c.lastNote) << c.stamp.count();
  }
}

// A process killed mid-take (SIGKILL: no destructor, no flush) leaves a
// journal that holds every message it stored well before the kill.
TEST(JournalCrash, AKilledTakeIsRecoveredUpToItsLastMessages) {
  const veltro::testing::TempDir temp;
  const fs::path dir = temp.Path();
  ASSERT_FALSE(dir.empty());
  // Enough messages to fill many writer blocks.
  constexpr int kMessages = 3000;
  int ready[2];
  // A pipe through which the child tells the parent it has pushed everything.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    midi::drivers::fake::Driver driver;
    driver.SetPorts({"Keys", "Pads"});
    auto rec = recorder::Recorder::New(nullptr, capture::Options{.PollInterval = 50ms, .Driver = &driver});
    // No failure handler: the child only has to write.
    rec->SetTakeObserver(Journal::New({.Dir = dir, .OnFailure = {}}));
    // Distinct exit codes tell a failed Start from ports that never listened.
    if (!rec->Start({"Keys", "Pads"}, kPlain)) ::_exit(2);
    if (!driver.WaitListening("Keys") || !driver.WaitListening("Pads")) ::_exit(3);
    for (int i = 0; i < kMessages; ++i) {
      // Every third message (i = 0, 3, 6, ...) goes to Pads: 1000 to Pads and 2000 to Keys.
      driver.Push(i % 3 ? "Keys" : "Pads", bytes(numbered(0x90, i)));
      // A short pause every 100 messages, so the writer takes several batches while the messages
      // arrive.
      if (i % 100 == 99) std::this_thread::sleep_for(5ms);
    }
    const char done = 'd';
    (void)::write(ready[1], &done, 1);
    // The child never returns or exits on its own, so no destructor or Flush runs before SIGKILL.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char done = 0;
  // Blocks until the child has pushed all its messages.
  ASSERT_EQ(::read(ready[0], &done, 1), 1);
  ::close(ready[0]);
  // Two seconds leaves time for the writer's roughly 100 ms cycle to hand everything to the
  // operating system, which keeps the data across the kill.
  std::this_thread::sleep_for(2s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child must have died from the signal, not exited on its own.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto listed = List(dir);
  ASSERT_TRUE(listed);
  // A killed process's flock locks are released, so its journal is listed.
  ASSERT_EQ(listed->size(), 1u) << "the dead process's lock is gone";
  // All 3000 messages made it, though the take never ended.
  EXPECT_EQ(listed->front().Messages, kMessages);
  EXPECT_FALSE(listed->front().Ended);
  EXPECT_FALSE(listed->front().Damaged);

  auto back = Recover(listed->front().Path);
  ASSERT_TRUE(back);
  std::vector<std::vector<midi::Message>> want(2);
  // Splits the expected messages as the child routed them: Keys is track 0 and Pads is track 1.
  for (int i = 0; i < kMessages; ++i) want[i % 3 ? 0 : 1].push_back(numbered(0x90, i));
  for (size_t d = 0; d < 2; ++d) {
    std::vector<midi::Message> got;
    for (size_t i = 0; i < back->Tracks[d].size(); ++i) {
      got.push_back(back->Tracks[d][i].Message);
      if (i > 0) {
        // Stamps within each track never go backwards.
        EXPECT_GE(back->Tracks[d][i].Timestamp, back->Tracks[d][i - 1].Timestamp);
      }
    }
    EXPECT_TRUE(got == want[d]) << "device " << d << ": " << got.size() << " of " << want[d].size();
  }
  // Nothing holds the lock anymore, so Remove succeeds and cleans up.
  EXPECT_TRUE(Remove(listed->front().Path));
}

// Gives an environment variable a value (nullopt: unsets it) for the life
// of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // An unset variable leaves old_ empty, so the destructor unsets it again instead of setting it
    // to "".
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  // Restores the value saved at construction, or unsets the variable.
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Only the pointer is kept; the string literal it points to must outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TakesDir, FollowsTheXdgStateFolderOrHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // a path, or "error: " and the text
  };
  const std::vector<Case> cases = {
      {"/x/state", "/home/u", "/x/state/Veltro/takes"},
      {"relative/state", "/home/u", "/home/u/.local/state/Veltro/takes"},
      {"", "/home/u", "/home/u/.local/state/Veltro/takes"},
      {std::nullopt, "/home/u", "/home/u/.local/state/Veltro/takes"},
      {"/x/state", std::nullopt, "/x/state/Veltro/takes"},
      {std::nullopt, std::nullopt, "error: neither $XDG_STATE_HOME nor $HOME are defined"},
      {"relative", "", "error: neither $XDG_STATE_HOME nor $HOME are defined"},
  };
  for (const Case& c : cases) {
    // Both variables are restored at the end of each iteration, in reverse order of setting.
    const ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    const ScopedEnv home("HOME", c.home);
    const auto got = TakesDir();
    EXPECT_EQ(got ? got->string() : "error: " + got.error().Text(), c.want)
        << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(TakesDir, AJournalWithoutAFolderReportsEachTakeOnce) {
  // With both variables unset and Dir left empty, the journal has no folder to write to.
  const ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
  const ScopedEnv home("HOME", std::nullopt);
  Failures failures;
  auto journal = Journal::New({.Dir = {}, .OnFailure = failures.Handler()});
  ::testing::internal::CaptureStderr();
  // The observer methods are called directly, with no recorder, twice, so each take is seen to
  // report its own failure.
  for (int n = 0; n < 2; ++n) {
    journal->TakeStarted(model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"Keys"}),
                         std::chrono::steady_clock::now());
    journal->RecordingStarted();
    journal->Stored(0, 1ms, midi::Message{0xF8});
    journal->TakeEnded();
  }
  journal->Flush();
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string error = "journal folder: neither $XDG_STATE_HOME nor $HOME are defined";
  // One report per take, with ids counted from 1.
  EXPECT_EQ(failures.List(), (std::vector<std::pair<TakeId, std::string>>{{TakeId{1}, error}, {TakeId{2}, error}}));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  // A take with no folder has no path.
  EXPECT_EQ(journal->PathOf(TakeId{1}), fs::path());
}

TEST_F(JournalTest, AJournalOfEndlessTakesRemembersThePathsOfTheLatestOnly) {
  // Not registered with the recorder: the takes are driven through the observer methods directly.
  journal = Journal::New({.Dir = dir, .OnFailure = failures.Handler()});
  std::vector<TakeId> ids;
  // kRememberedPaths + 1 = 65 takes, one more than the journal keeps paths for.
  for (std::size_t i = 0; i <= Journal::kRememberedPaths; ++i) {
    journal->TakeStarted(model::NewRecording({.BPM = 120, .TimeSigNum = 4, .TimeSigDenom = 4}, {"Keys"}),
                         std::chrono::steady_clock::now());
    journal->RecordingStarted();
    journal->TakeEnded();
    ids.push_back(*journal->LastEnded());
    // Each take is discarded at once, so the folder must end up empty.
    journal->Discard(ids.back());
  }
  journal->Flush();
  // The oldest of the 65 takes falls outside the latest 64, so its path is forgotten.
  EXPECT_EQ(journal->PathOf(ids.front()), fs::path());
  // The second take is the oldest one still remembered.
  EXPECT_EQ(journal->PathOf(ids[1]).parent_path(), dir);
  EXPECT_EQ(journal->PathOf(ids.back()).parent_path(), dir);
  // Every discarded file is deleted, including those whose paths are no longer remembered.
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace veltro::journal
