#pragma once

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
};

// One performance that reached its file, or did not.
struct AlwaysWritten {
  std::filesystem::path Path;  // empty when no file could be made
  std::chrono::system_clock::time_point StartWall{};
  std::size_t Devices = 0;
  std::size_t Messages = 0;
  std::chrono::nanoseconds Length{0};
  // Why the file could not be written; the performance stays in its journal.
  std::optional<Error> Failure;
};

// Cuts the stream of every port into performances and writes each into the
// folder once its gap has passed. While a performance is played it is
// journaled as a take of its own, and its journal goes once it is in a file,
// so only a performance cut short by a crash is left for recovery.
//
// Threads: Port and Feed from any thread (the MIDI input threads, the port
// watcher); Poll, Finish and Deadline from the one main thread, which alone
// writes files. All take the recorder's one mutex; OnChange and the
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

  // Writes every performance whose gap has passed by now.
  std::vector<AlwaysWritten> Poll(Clock::time_point now);
  // Writes every performance, the one in progress too (at a stop signal).
  std::vector<AlwaysWritten> Finish();
  // When Poll should next run; none while nobody plays.
  std::optional<Clock::time_point> Deadline() const;

 private:
  struct Finished {
    capture::Performance Performance;
    std::optional<journal::TakeId> Journal;
  };

  void onPerformanceLocked(capture::Performance p);
  std::vector<AlwaysWritten> writeQueued();
  AlwaysWritten write(Finished f);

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
};

// Writes the performances a crash left in journals in journalDir into
// folder, each named by its start and with the tempo and meter it was
// recorded with, and removes their journals. A journal whose performance
// cannot be written stays. One line per journal: what was written, or why
// not; none for a journal that held no message.
std::vector<std::string> RecoverPerformances(const std::filesystem::path& journalDir,
                                             const std::filesystem::path& folder);

// The folder of --always's journals: beside the take journals, in
// $XDG_STATE_HOME/Veltro/always, so the window never offers them as takes.
Result<std::filesystem::path> AlwaysJournalDir();

// Whether performances can be written into folder: it exists, is a folder,
// and we may make files in it.
Status CheckFolderWritable(const std::filesystem::path& folder);

// "wrote "…/veltro-20261216-130405.mid": 2 devices, 35 messages, 00:12.3"
std::string FormatWrittenPerformance(const AlwaysWritten& w);

}  // namespace veltro::cli
