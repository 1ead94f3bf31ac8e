#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/performance.hpp"
#include "capture/performance_splitter.hpp"
#include "core/error.hpp"
#include "journal/journal.hpp"
#include "midi/message.hpp"

// veltro-rec --always: every performance on every port into a folder, one
// Standard MIDI File each, each journaled while it is played.
namespace veltro::cli {

struct AlwaysOptions {
  std::filesystem::path Folder;
  std::chrono::nanoseconds Gap = std::chrono::seconds(30);
  // System-exclusive messages are fed (--sysex): each begins or prolongs a
  // performance.
  bool SysEx = false;
  // The tempo and meter of the files; a performance is played without a
  // metronome, so both metronome flags stay off.
  model::TakeSettings Take;
  // The wall time of a steady instant, for the file names; unset: from both
  // clocks at the time.
  std::function<std::chrono::system_clock::time_point(std::chrono::steady_clock::time_point)> WallAt{};
  // Called when a performance begins or ends, on the thread that fed or
  // polled it, with no lock of the recorder held: the main loop's deadline
  // has changed, or a performance waits to be written.
  std::function<void()> OnChange{};
  // A performance whose file could not be written is tried again this long
  // after each failure, for as long as the recorder runs.
  std::chrono::nanoseconds RetryEvery = std::chrono::seconds(10);
  // Called on the main thread at each step of writing a file ("linked": the
  // file has its name, its journal is still there), so that a test can end
  // the process at that very moment.
  std::function<void(std::string_view step)> AtStep{};
};

// One performance that reached its file, or did not.
struct AlwaysWritten {
  std::filesystem::path Path;  // empty when no file could be made
  std::chrono::system_clock::time_point StartWall{};
  std::size_t Devices = 0;
  std::size_t Messages = 0;
  std::chrono::nanoseconds Length{0};
  // Why the file could not be written.
  std::optional<Error> Failure;
  // 1 for the first try; a failure after the first is only reported by
  // Finish, which gives up.
  int Attempt = 1;
  // The performance is in a journal, which keeps it when the write failed.
  bool Journaled = false;
  // Written from the journal of an earlier run (damaged: only what came
  // before the damage).
  bool Recovered = false;
  bool Damaged = false;
};

// Cuts the stream of every port into performances and writes each into the
// folder once its gap has passed. While a performance is played it is
// journaled as a take of its own, and its journal goes once it is in a file,
// so only a performance cut short by a crash is left for recovery.
//
// A performance whose file cannot be written (a full disk, a folder gone
// or read-only) stays in its journal and in memory and is tried again every
// RetryEvery while the recorder runs. A file's name appears only with its
// whole content, and its journal goes once it has it (see
// capture::WritePerformanceFile), so a performance is written once even
// when a kill comes in between.
//
// Threads: Port, Feed and PortGone from any thread (the MIDI input threads,
// the port watcher); Recover, Poll, Finish, Deadline and Unwritten from the
// one main thread, which alone writes files. All take the recorder's one mutex; OnChange and the
// journal's queueing calls are the only calls out, the former after the
// mutex is released. Memory is that of the performance in progress and the
// finished ones waiting for the main thread.
class AlwaysRecorder {
 public:
  using Clock = std::chrono::steady_clock;
  using PortIndex = capture::PerformanceSplitter::PortIndex;

  // journal may be null: no crash protection.
  AlwaysRecorder(AlwaysOptions options, std::shared_ptr<journal::Journal> journal);
  AlwaysRecorder(const AlwaysRecorder&) = delete;
  AlwaysRecorder& operator=(const AlwaysRecorder&) = delete;

  // The stable index of a port name, registered on first sight and numbered
  // in that order; a port that appears during a performance joins it.
  PortIndex Port(std::string_view name);
  void Feed(PortIndex port, Clock::time_point at, const midi::Message& message);

  // The port has gone: what it held is let go now.
  void PortGone(PortIndex port, Clock::time_point at);
  // The journal could not keep that performance (its OnFailure, on the
  // journal's writer thread): should its file fail too, it is lost.
  void JournalFailed(journal::TakeId take);

  // Before anything else, on the main thread: finishes what a run cut short
  // left in the folder, then writes the performances it left in journals in
  // journalDir. Those that cannot be written yet are tried again like the
  // others. The lines to log.
  std::vector<std::string> Recover(const std::filesystem::path& journalDir);

  // Writes every performance whose gap has passed by now, and tries again
  // those whose time to retry has come. Reports what was written, and each
  // performance's first failure.
  std::vector<AlwaysWritten> Poll(Clock::time_point now);
  // Writes every performance, the one in progress too, and tries each one
  // not yet written once more (at a stop signal). Reports every performance
  // that is still not in its file.
  std::vector<AlwaysWritten> Finish();
  // When Poll should next run: a performance's end or a retry; none while
  // nobody plays and everything is written.
  std::optional<Clock::time_point> Deadline() const;
  // Performances not (yet) in their files.
  std::size_t Unwritten() const { return unwritten_.size(); }

 private:
  struct Finished {
    capture::Performance Performance;
    std::optional<journal::TakeId> Journal;
    // The journal's file name, the key of the temporary file.
    std::string Key;
  };
  // A performance on its way to its file; main thread only.
  struct Pending {
    model::Recording Take;
    AlwaysWritten Info;
    std::optional<journal::TakeId> Journal;
    std::filesystem::path OldJournal;  // of an earlier run
    std::string Key;
    Clock::time_point NextTry{};
  };

  void onPerformanceLocked(capture::Performance p);
  std::vector<AlwaysWritten> writeQueued(Clock::time_point now);
  // Writes one; false when it failed (info's Failure says why).
  bool write(Pending& p);
  // A performance that failed, tried again RetryEvery after now.
  void keep(Pending p, Clock::time_point now);
  void dropWritten();
  void finishLeftovers(const std::filesystem::path& journalDir, std::vector<std::string>& lines);

  const AlwaysOptions options_;
  const std::shared_ptr<journal::Journal> journal_;

  mutable std::mutex mu_;
  // Fed only with mu_ held, so that the journal sees each performance's
  // start, messages and end in the order the splitter does.
  capture::PerformanceSplitter splitter_;
  std::vector<std::string> names_;
  bool playing_ = false;
  Clock::time_point start_{};
  // Ports the journal of the performance in progress knows.
  std::size_t journaledPorts_ = 0;
  std::deque<Finished> queue_;
  // Counts the performances written without a journal, for their keys.
  uint64_t unjournaled_ = 0;
  std::vector<journal::TakeId> journalFailed_;

  // Main thread only.
  std::vector<Pending> unwritten_;
};

// The folder of --always's journals: beside the take journals, in
// $XDG_STATE_HOME/Veltro/always, so the window never offers them as takes.
Result<std::filesystem::path> AlwaysJournalDir();

// Whether performances can be written into folder: it exists, is a folder,
// and we may make files in it.
Status CheckFolderWritable(const std::filesystem::path& folder);

// "wrote "…/veltro-20261216-130405.mid": 2 devices, 35 messages, 00:12.3"
std::string FormatWrittenPerformance(const AlwaysWritten& w);

// The log line of a report of Poll or Finish: the file written (and after
// which attempt, or from which earlier run), or why not and what happens
// to the performance now. final: the run ends, nothing is tried again.
std::string DescribeWritten(const AlwaysWritten& w, std::chrono::nanoseconds retryEvery, bool final);

}  // namespace veltro::cli
