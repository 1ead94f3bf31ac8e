/*
 * Tests for BeatInterval and Metronome. A Log records, in order, the clicks a RecordingSink plays
 * and the beats the callback reports, each with its instant. Each test starts a metronome and
 * waits on the Log's condition variable for a number of beat reports, then stops it. Tests that
 * read instants afterwards also reset the metronome first: its destructor waits for the loop to
 * end, so the vectors no longer grow while they are read. expectedBeats builds the click and beat
 * interleaving that the logs are compared against.
 */
#include "metronome/metronome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace veltro::metronome {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a metronome did, in order: "click A" / "click" from the sink and
// "beat N A" / "beat N" from the callback, with the instant of each beat.
class Log {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  void AddBeat(std::int64_t n, bool accent, Clock::time_point due = {}) {
    // The instant is taken before the lock, so waiting for the lock is not counted in the report's
    // time; due defaults to the epoch when a callback passes none.
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    entries_.push_back("beat " + std::to_string(n) + (accent ? " A" : ""));
    beatTimes_.push_back(now);
    beatDues_.push_back(due);
    cv_.notify_all();
  }
  // Counts beat reports only, not clicks; false on timeout, which the tests turn into a failed
  // ASSERT.
  bool WaitForBeats(std::size_t n, Clock::duration timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return beatTimes_.size() >= n; });
  }
  // The entries up to and including the n-th beat report.
  std::vector<std::string> UpToBeat(std::size_t n) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::size_t beats = 0;
    for (const auto& e : entries_) {
      // The check comes before the push, so the loop stops right after the n-th beat entry: with
      // entries click A, beat 0 A, click, beat 1 and n = 1, it returns the first two; with n = 0
      // it returns nothing.
      if (beats == n) break;
      out.push_back(e);
      if (e.starts_with("beat ")) ++beats;
    }
    return out;
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<Clock::time_point> BeatTimes() {
    std::lock_guard lock(mu_);
    return beatTimes_;
  }
  // The due instants the beat reports carried.
  std::vector<Clock::time_point> BeatDues() {
    std::lock_guard lock(mu_);
    return beatDues_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
  std::vector<Clock::time_point> beatTimes_, beatDues_;
};

class RecordingSink : public AudioSink {
 public:
  explicit RecordingSink(Log& log, Clock::duration work = 0s) : log_(log), work_(work) {}
  void PlayClick(bool accent, TimePoint due) override {
    // The work runs before the due is recorded, so it delays the loop inside the click lead. Dues
    // and its condition variable are updated before the Log entry appears.
    if (work_ > 0s) std::this_thread::sleep_for(work_);
    {
      std::lock_guard lock(mu_);
      dues_.push_back(due);
    }
    cv_.notify_all();
    log_.Add(accent ? "click A" : "click");
  }
  // Wakes no waiter, unlike PlayClick; tests read Cancelled only after the metronome is reset.
  void CancelClick(TimePoint due) override {
    {
      std::lock_guard lock(mu_);
      cancelled_.push_back(due);
    }
    log_.Add("cancel");
  }
  std::vector<TimePoint> Dues() {
    std::lock_guard lock(mu_);
    return dues_;
  }
  bool WaitDues(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return dues_.size() >= n; });
  }
  std::vector<TimePoint> Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  Log& log_;
  const Clock::duration work_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TimePoint> dues_, cancelled_;
};

BeatCallback recordBeats(Log& log) {
  return [&log](std::int64_t n, bool accent, Clock::time_point due) { log.AddBeat(n, accent, due); };
}

// An accentEvery of 1 accents every beat. For example, count 3, accentEvery 2 and clicks give:
// click A, beat 0 A, click, beat 1, click A, beat 2 A.
std::vector<std::string> expectedBeats(int count, int accentEvery, bool withClicks) {
  std::vector<std::string> out;
  for (int n = 0; n < count; ++n) {
    const bool accent = n % accentEvery == 0;
    if (withClicks) out.push_back(accent ? "click A" : "click");
    out.push_back("beat " + std::to_string(n) + (accent ? " A" : ""));
  }
  return out;
}

// 60 s / 3000 = 20 ms per beat.
constexpr double kFast = 3000;  // 20 ms beats keep the tests short

TEST(BeatInterval, IsSixtyOverTempoCutToWholeNanoseconds) {
  const struct {
    double bpm;
    std::int64_t ns;
  } cases[] = {{120, 500000000}, {70, 857142857}, {400, 150000000}, {20, 3000000000}};
  for (const auto& c : cases) EXPECT_EQ(BeatInterval(c.bpm).count(), c.ns) << c.bpm;
}

TEST(Metronome, FirstBeatComesOneClickLeadAfterStartAccentedAndReportsZero) {
  Log log;
  RecordingSink sink(log);
  auto m = Metronome::New(&sink);
  const Clock::time_point before = Clock::now();
  m->Start(4, recordBeats(log), 60);
  // At 60 BPM an interval is 1 s, so a 900 ms limit shows beat 0 comes one lead (60 ms) after
  // Start rather than one interval after it.
  ASSERT_TRUE(log.WaitForBeats(1, 900ms)) << "beat 0 waited for its interval";
  m->Stop();
  EXPECT_EQ(log.UpToBeat(1), (std::vector<std::string>{"click A", "beat 0 A"}));
  ASSERT_EQ(sink.Dues().size(), 1u);
  EXPECT_GE(sink.Dues()[0], before + kClickLead);
  EXPECT_GE(log.BeatTimes()[0], sink.Dues()[0]) << "beat 0 reported before its click was due";
}

TEST(Metronome, ClicksAreDueOnTheBeatGridAndBeatsReportAtTheirDueInstant) {
  Log log;
  RecordingSink sink(log);
  auto m = Metronome::New(&sink);
  m->Start(4, recordBeats(log), 400);
  ASSERT_TRUE(log.WaitForBeats(6));
  m->Stop();
  m.reset();
  const auto dues = sink.Dues();
  const auto beats = log.BeatTimes();
  const auto reported = log.BeatDues();
  ASSERT_GE(dues.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) {
    // Exact equality holds because each due is start + k * interval, with no frames involved.
    EXPECT_EQ(dues[k] - dues[0], static_cast<int>(k) * BeatInterval(400)) << "click " << k;
    EXPECT_EQ(reported[k], dues[k]) << "beat " << k << " reported another instant than its click's";
    EXPECT_GE(beats[k], dues[k]) << "beat " << k;
  }
}

TEST(Metronome, AGivenFirstBeatIsTheGridsZero) {
  Log log;
  RecordingSink sink(log);
  auto m = Metronome::New(&sink);
  const Clock::time_point first = Clock::now() + 150ms;
  m->Start(4, recordBeats(log), 400, first);
  ASSERT_TRUE(log.WaitForBeats(2));
  m->Stop();
  m.reset();
  const auto reported = log.BeatDues();
  EXPECT_EQ(reported[0], first);
  EXPECT_EQ(reported[1], first + BeatInterval(400));
  EXPECT_EQ(sink.Dues()[0], first);
}

TEST(Metronome, StopCancelsTheClickHandedOverForABeatNotYetReached) {
  // At 60 BPM with a lead of half a beat, the click of beat 1 is handed over
  // half a second before its beat.
  Log log;
  RecordingSink sink(log);
  // At 60 BPM with a 500 ms lead, beat 1's click is handed over 500 ms after beat 0. WaitDues(2)
  // makes sure it has been; the Stop then ends the loop's wait for beat 1, which cancels that
  // click.
  auto m = Metronome::New(&sink, 500ms);
  m->Start(4, recordBeats(log), 60);
  ASSERT_TRUE(log.WaitForBeats(1));
  ASSERT_TRUE(sink.WaitDues(2));
  m->Stop();
  m.reset();  // the loop has ended
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"click A", "beat 0 A", "click", "cancel"}));
  EXPECT_EQ(sink.Cancelled(), (std::vector<Clock::time_point>{sink.Dues()[1]}));
}

TEST(Metronome, AccentsFallOnTheFirstBeatOfEachBar) {
  const struct {
    std::int64_t beatsPerBar;
    int accentEvery;
  } cases[] = {{4, 4}, {3, 3}, {1, 1}, {0, 1}, {-2, 1}};
  for (const auto& c : cases) {
    Log log;
    RecordingSink sink(log);
    auto m = Metronome::New(&sink);
    m->Start(c.beatsPerBar, recordBeats(log), kFast);
    ASSERT_TRUE(log.WaitForBeats(9));
    m->Stop();
    EXPECT_EQ(log.UpToBeat(9), expectedBeats(9, c.accentEvery, true)) << c.beatsPerBar << " beats per bar";
  }
}

TEST(Metronome, TempoNotAboveZeroOrNotFiniteStartsNothing) {
  // NaN, 0 and negative values fail bpm > 0; +infinity fails isfinite.
  const double tempos[] = {0, -120, std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (const double bpm : tempos) {
    Log log;
    RecordingSink sink(log);
    auto m = Metronome::New(&sink);
    m->Start(4, recordBeats(log), bpm);
    std::this_thread::sleep_for(100ms);
    m->Stop();
    EXPECT_TRUE(log.Entries().empty()) << bpm;
    // Nothing was left running, so a valid Start still begins.
    m->Start(4, recordBeats(log), kFast);
    EXPECT_TRUE(log.WaitForBeats(1)) << bpm;
  }
}

TEST(Metronome, SecondStartWhileRunningChangesNothing) {
  Log first, second;
  // With a null sink no clicks are logged, so the expected lists are built without them.
  auto m = Metronome::New(nullptr);
  m->Start(4, recordBeats(first), kFast);
  // Returns because running_ is set; its callback and tempo are dropped with it.
  m->Start(2, recordBeats(second), 2 * kFast);
  ASSERT_TRUE(first.WaitForBeats(9));
  m->Stop();
  EXPECT_EQ(first.UpToBeat(9), expectedBeats(9, 4, false));
  EXPECT_TRUE(second.Entries().empty());
}

TEST(Metronome, StopThenStartRestartsTheNumberingAtZero) {
  Log first, second;
  auto m = Metronome::New(nullptr);
  m->Start(4, recordBeats(first), kFast);
  ASSERT_TRUE(first.WaitForBeats(3));
  m->Stop();
  // The new loop gets its own StopEvent, so the first loop's signal, possibly still being handled,
  // cannot stop it.
  m->Start(3, recordBeats(second), kFast);
  ASSERT_TRUE(second.WaitForBeats(5));
  m->Stop();
  EXPECT_EQ(second.UpToBeat(5), expectedBeats(5, 3, false));
}

TEST(Metronome, StopReturnsAtOnceAndTheLoopEndsAtItsNextCheck) {
  Log log;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool inBeat = false, release = false;
  auto m = Metronome::New(nullptr);
  m->Start(
      4,
      [&](std::int64_t n, bool accent, Clock::time_point) {
        log.AddBeat(n, accent);
        std::unique_lock lock(gateMu);
        inBeat = true;
        gateCv.notify_all();
        // Holds the loop thread inside beat 0's report until the test sets release.
        gateCv.wait(lock, [&] { return release; });
      },
      kFast);
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 10s, [&] { return inBeat; }));
  }
  // The loop is stuck inside beat 0: a Stop that waited for it would hang here.
  const Clock::time_point before = Clock::now();
  // Only flips running_ under the lock and signals the event; it never joins the loop.
  m->Stop();
  EXPECT_LT(Clock::now() - before, 1s);
  {
    std::lock_guard lock(gateMu);
    release = true;
  }
  gateCv.notify_all();
  // Beat 1 is overdue by now, yet its stop check ends the loop.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"beat 0 A"}));
}

TEST(Metronome, MissedBeatsPlayOneAfterAnotherAndNoneIsSkipped) {
  constexpr auto kInterval = 200ms;  // 300 BPM
  Log log;
  auto m = Metronome::New(nullptr);
  const Clock::time_point before = Clock::now();
  m->Start(
      4,
      [&](std::int64_t n, bool accent, Clock::time_point) {
        log.AddBeat(n, accent);
        // 3.5 intervals is 700 ms, so beats 1 to 3 (200, 400 and 600 ms after beat 0) are past
        // when it returns. Each of their waits returns at once.
        if (n == 0) std::this_thread::sleep_for(3 * kInterval + kInterval / 2);
      },
      300);
  ASSERT_TRUE(log.WaitForBeats(5));
  m->Stop();
  EXPECT_EQ(log.UpToBeat(5), expectedBeats(5, 4, false));
  const auto t = log.BeatTimes();
  // Beat n is due at start + n * interval, and start is before + lead, so this lower bound holds
  // for every n.
  for (std::size_t n = 0; n < 5; ++n) EXPECT_GE(t[n], before + static_cast<int>(n) * kInterval) << "beat " << n;
  // Beats 1 to 3 were all overdue when beat 0 returned.
  EXPECT_LT(t[3] - t[1], 150ms);
}

TEST(Metronome, LatenessDoesNotAccumulate) {
  // A click that takes 20 ms would push a loop that sleeps one interval per
  // beat 780 ms behind by beat 39.
  Log log;
  RecordingSink sink(log, 20ms);
  auto m = Metronome::New(&sink);
  const Clock::time_point before = Clock::now();
  m->Start(4, recordBeats(log), 400);
  ASSERT_TRUE(log.WaitForBeats(40, 60s));
  m->Stop();
  // Beat 39 is due 39 × 150 ms = 5.85 s after a start one lead past before. Each 20 ms click is
  // absorbed by the 60 ms lead, and each deadline is computed from n, so delays do not build up
  // across beats.
  const Clock::time_point due = before + kClickLead + 39 * BeatInterval(400);
  const Clock::time_point last = log.BeatTimes()[39];
  EXPECT_GE(last, due);
  EXPECT_LT(last - due, 250ms);
}

TEST(Metronome, DestructionWaitsUntilTheSinkIsNoLongerInUse) {
  struct SlowSink : AudioSink {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> entered{0}, finished{0};
    void PlayClick(bool, TimePoint) override {
      {
        std::lock_guard lock(mu);
        ++entered;
      }
      cv.notify_all();
      // Long enough for the reset below to run while a click is still inside PlayClick.
      std::this_thread::sleep_for(50ms);  // the click's work
      ++finished;
    }
    bool WaitEntered() {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 10s, [&] { return entered > 0; });
    }
  } sink;
  auto m = Metronome::New(&sink);
  // A null callback is allowed: runBeats calls onBeat only when it holds a target.
  m->Start(4, nullptr, kFast);
  ASSERT_TRUE(sink.WaitEntered());
  // The destructor calls Stop and then waits for the loop count to reach zero. Any PlayClick in
  // progress therefore returns first, so entered equals finished.
  m.reset();
  EXPECT_EQ(sink.entered.load(), sink.finished.load());
}

}  // namespace
}  // namespace veltro::metronome
