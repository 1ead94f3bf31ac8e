// The MIDI input flood (8 sender ports x 2,000 messages/s x 10 s, under a
// private JACK server) through the real Recorder, without and with the crash
// journal, side by side in one run (rounds alternate). Prints per round the
// messages sent, stored and journaled and the send-to-stamp delay (median,
// 99th percentile, maximum). Goal: nothing lost, and the journal's p99 within
// 10 % of the p99 without it.
// Usage: journal_flood [rounds=1]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flood.hpp"
#include "journal/journal.hpp"
#include "journal/recovery.hpp"
#include "midi/drivers/rtmidi/driver.hpp"
#include "recorder/recorder.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltro::bench;
namespace fs = std::filesystem;

// Stored positions per port: the flood plus the probes that open each port.
constexpr int kSlots = kPerPort + 1000;

// One round's tallies; stored counts only entries whose decoded sequence lies in 0..kPerPort-1,
// duplicates included, and journalMatches stays true in a round without a journal.
struct Result {
  long sent = 0, stored = 0, duplicates = 0, outOfOrder = 0;
  long journaled = -1;  // -1: no journal in this round
  bool journalMatches = true;
  Summary delay;  // send to stamp, ms
};

// Open is called once, then Run once per round, so the senders, the recorder and the per-port
// arrays are shared by all rounds and must be reset or bounded in Run.
class Flood {
 public:
  bool Open() {
    senders_ = OpenSenders("flood");
    if (!senders_) return false;
    // jack_ is declared before rec_, so it is destroyed after the recorder that was handed a
    // pointer to it.
    rec_ = veltro::recorder::Recorder::New(nullptr, veltro::capture::Options{.PollInterval = 500ms, .Driver = &jack_});
    veltro::recorder::Callbacks cb;
    // On the input threads: one writer per port's slots.
    cb.OnDeviceNote = [this](int64_t device, int64_t count) {
      // count is the port's running note number starting at 1, so note count lands in slot
      // count-1, and notes past kSlots get no stamp.
      counts_[device].store(count);
      if (count <= kSlots) storedAt_[device][count - 1] = Clock::now();
    };
    rec_->SetCallbacks(cb);
    // Sized before any round, so every stamped index count-1 stays below kSlots.
    for (auto& s : storedAt_) s.resize(kSlots);
    return true;
  }

  // A null journal gives the round without one; with a journal the recovered take is also compared
  // with the one Stop returned.
  Result Run(const std::shared_ptr<veltro::journal::Journal>& journal) {
    rec_->SetTakeObserver(journal);
    // The recorder is reused across rounds, so last round's counts are cleared before priming
    // waits for every port to report again.
    for (auto& c : counts_) c = 0;
    Result r;
    if (auto st = rec_->Start(senders_->names, veltro::recorder::Config{}); !st) {
      std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
      // A failed start ends the whole program, since later rounds would reuse the same recorder.
      std::exit(1);
    }
    // Probes until every connection carries messages; they are left out below.
    if (!Prime(*senders_,
               [&] { return std::all_of(counts_.begin(), counts_.end(), [](auto& c) { return c.load() > 0; }); })) {
      std::fprintf(stderr, "not every port reached the recorder\n");
    }
    std::vector<int64_t> probes(kPorts);
    // Snapshot of the probe notes per port; a port has the whole flood once its count reaches
    // probes[p] + kPerPort, e.g. 3 probes and kPerPort 20000 need 20003.
    for (int p = 0; p < kPorts; ++p) probes[p] = counts_[p];

    const SendLog sends = SendPaced(*senders_);
    const auto until = Clock::now() + 5s;
    const auto arrived = [&] {
      for (int p = 0; p < kPorts; ++p) {
        if (counts_[p] < probes[p] + kPerPort) return false;
      }
      return true;
    };
    while (Clock::now() < until && !arrived()) std::this_thread::sleep_for(20ms);
    // The wait above gives up after 5 s, so a short round is still stopped and shows up as lost
    // messages.
    std::this_thread::sleep_for(500ms);
    const auto take = rec_->Stop();
    r.sent = sends.accepted;

    // The capture's start instant on the steady clock, from the message that
    // went fastest from its stamp to the Recorder's report.
    Clock::time_point base = Clock::time_point::max();
    for (int p = 0; p < kPorts; ++p) {
      const auto& track = take->Tracks[p];
      // Only the first kSlots entries have a report time in storedAt_.
      for (size_t i = 0; i < track.size() && i < kSlots; ++i) {
        base = std::min(base, storedAt_[p][i] - track[i].Timestamp);
      }
    }
    std::vector<double> delays;
    delays.reserve(static_cast<size_t>(r.sent));
    for (int p = 0; p < kPorts; ++p) {
      std::vector<bool> seen(kPerPort);
      int last = -1;
      for (const auto& e : take->Tracks[p]) {
        const int seq = DecodeSeq(e.Message);
        // Sequences outside the flood's range are skipped, which is how the probes stay out of
        // every count and delay.
        if (seq < 0 || seq >= kPerPort) continue;
        if (seen[seq]) ++r.duplicates;
        // Counts each step where a sequence falls below the previous one on the same port.
        if (seq < last) ++r.outOfOrder;
        seen[seq] = true;
        last = seq;
        ++r.stored;
        // The stamp is moved onto the steady clock through base, then the send time of that port's
        // sequence is subtracted.
        delays.push_back(Ms(base + e.Timestamp - sends.sent[p][seq]));
      }
    }
    r.delay = Summarize(std::move(delays));

    if (journal) {
      const auto id = journal->LastEnded();
      // Pending journal writes are flushed before the take's file is read back.
      journal->Flush();
      auto back = veltro::journal::Recover(journal->PathOf(*id));
      r.journaled = 0;
      // A match needs the same number of tracks and, per track, equal length and identical stamp
      // and message for every entry.
      r.journalMatches = back.has_value() && back->Tracks.size() == take->Tracks.size();
      if (back) {
        for (size_t p = 0; p < back->Tracks.size(); ++p) {
          for (const auto& e : back->Tracks[p]) r.journaled += DecodeSeq(e.Message) >= 0 ? 1 : 0;
          const auto& a = back->Tracks[p];
          const auto& b = take->Tracks[p];
          r.journalMatches = r.journalMatches && a.size() == b.size() &&
                             std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
                               return x.Timestamp == y.Timestamp && x.Message == y.Message;
                             });
        }
      }
      // The take's journal is dropped so rounds do not pile up files in the temporary directory.
      journal->Discard(*id);
      journal->Flush();
    }
    rec_->SetTakeObserver(nullptr);
    return r;
  }

 private:
  midi::drivers::rtmididrv::Driver jack_{midi::drivers::rtmididrv::Api::Jack};
  std::optional<Senders> senders_;
  std::unique_ptr<veltro::recorder::Recorder> rec_;
  std::array<std::atomic<int64_t>, kPorts> counts_{};
  std::array<std::vector<Clock::time_point>, kPorts> storedAt_;
};

void print(const char* name, const Result& r) {
  // lost is sent minus stored, and stored includes duplicates; duplicates and out-of-order counts
  // get their own line only when nonzero.
  std::printf("%-11s %7ld %7ld %5ld %9s %7.3f %7.3f %7.3f%s\n", name, r.sent, r.stored, r.sent - r.stored,
              r.journaled < 0 ? "-" : std::to_string(r.journaled).c_str(), r.delay.median, r.delay.p99, r.delay.max,
              r.journalMatches ? "" : "  JOURNAL DIFFERS FROM THE TAKE");
  if (r.duplicates || r.outOfOrder) std::printf("  duplicates %ld, out of order %ld\n", r.duplicates, r.outOfOrder);
}

}  // namespace

int main(int argc, char** argv) {
  // A missing, zero, negative or unreadable count still runs one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  auto server = JackServer::Start();
  if (!server) return 1;
  // mkdtemp replaces the trailing XXXXXX in place, so dir names the directory it created.
  char tmpl[] = "/tmp/veltro-journal-flood-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  auto journal =
      veltro::journal::Journal::New({.Dir = dir, .OnFailure = [](veltro::journal::TakeId, const veltro::Error& e) {
                                       std::fprintf(stderr, "journal failed: %s\n", e.Text().c_str());
                                     }});

  Flood flood;
  if (!flood.Open()) return 1;
  std::printf("ports %d x %d msg/s x %d s, JACK period %.2f ms, %d round(s)\n", kPorts, kRate, kSeconds, kJackPeriodMs,
              rounds);
  std::printf("%-11s %7s %7s %5s %9s %7s %7s %7s   (send-to-stamp, ms)\n", "run", "sent", "stored", "lost", "journaled",
              "median", "p99", "max");
  std::vector<double> without, with;
  bool ok = true;
  // Each round runs without, then with the journal on the same recorder and senders.
  for (int round = 0; round < rounds; ++round) {
    const Result off = flood.Run(nullptr);
    print("no journal", off);
    const Result on = flood.Run(journal);
    print("journal", on);
    without.push_back(off.delay.p99);
    with.push_back(on.delay.p99);
    // A round passes only with nothing lost in either run, every message journaled, the journal
    // equal to the take and the whole flood accepted.
    ok = ok && off.stored == off.sent && on.stored == on.sent && on.journaled == on.sent && on.journalMatches &&
         on.sent == static_cast<long>(kPorts) * kPerPort;
  }
  std::sort(without.begin(), without.end());
  std::sort(with.begin(), with.end());
  // With an even number of rounds, size/2 picks the upper middle, e.g. index 2 of 4.
  const double ratio = with[with.size() / 2] / without[without.size() / 2];
  std::printf("p99 with journal / without (median of rounds): %.3f (goal <= 1.10)\n", ratio);
  // The journal is released before its directory is removed.
  journal.reset();
  fs::remove_all(dir);
  // 0 when every round passed and the ratio is within 1.10, 2 otherwise; 1 means setup failed.
  return ok && ratio <= 1.10 ? 0 : 2;
}
