/*
 * Turns timed MIDI messages from many ports into one Standard MIDI File per performance. Feed,
 * Port and PortGone pass messages and ports to a splitter under mu_. Each performance the splitter
 * ends lands in queue_ with its journal take and a key, and while one plays its messages go into
 * the journal. Poll and Finish take queued performances out under the lock and write them without
 * it; failed writes stay in unwritten_ and are retried every RetryEvery. A performance's journal
 * is discarded after its file is written. Recover first settles temporary files and journals an
 * earlier run left behind.
 */
#include "cli/always_recorder.hpp"

#include <unistd.h>

#include <utility>
#include <vector>

#include "capture/performance_file.hpp"
#include "cli/status.hpp"
#include "core/durable_file.hpp"
#include "core/errno_text.hpp"
#include "core/quote.hpp"
#include "export/export.hpp"
#include "journal/files.hpp"
#include "journal/recovery.hpp"
#include "model/recording.hpp"

namespace veltro::cli {
namespace {

std::size_t messageCount(const model::Recording& r) {
  std::size_t n = 0;
  for (const auto& t : r.Tracks) n += t.size();
  return n;
}

// A recovered journal names every port known while its performance ran; the
// file keeps those that played.
model::Recording withoutSilentDevices(model::Recording r) {
  // Starts from the take's settings with no devices and both metronome flags cleared. Device i
  // goes with track i, and the loop stops at the shorter list. Devices with empty tracks are left
  // out, so the kept ones are renumbered from 0.
  model::Recording out = model::NewRecording(r.Take, {});
  out.Take.Metronome = out.Take.MetronomeTrack = false;
  for (std::size_t i = 0; i < r.Devices.size() && i < r.Tracks.size(); ++i) {
    if (r.Tracks[i].empty()) continue;
    out.Devices.push_back(std::move(r.Devices[i]));
    out.Devices.back().Disconnected = false;
    out.Tracks.push_back(std::move(r.Tracks[i]));
  }
  return out;
}

// The latest final timestamp over all tracks, taking each track to be in time order; 0 when every
// track is empty. Recover uses it as the length and as the time to release held notes.
std::chrono::nanoseconds lastTimestamp(const model::Recording& r) {
  std::chrono::nanoseconds last{0};
  for (const auto& t : r.Tracks) {
    if (!t.empty()) last = std::max(last, t.back().Timestamp);
  }
  return last;
}

// The take as a Standard MIDI File into fd.
Status fillSMF(int fd, const model::Recording& take) {
  const Result<std::vector<uint8_t>> bytes = smfexport::buildSMF(take).Encode();
  // An encoding error is passed on, and nothing is written to fd.
  if (!bytes) return Fail(bytes.error());
  return WriteAll(fd, *bytes);
}

std::string ordinal(int n) {
  // tens catches 11 to 13, which take th: 11 and 111 give 11th and 111th, while 21 gives 21st and
  // 102 gives 102nd.
  const int tens = n % 100;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                       : n % 10 == 1              ? "st"
                       : n % 10 == 2              ? "nd"
                       : n % 10 == 3              ? "rd"
                                                  : "th";
  return std::to_string(n) + suffix;
}

}  // namespace

// splitter_ reads options_, not the moved-from parameter, so options_ must be declared before
// splitter_ to be initialised first.
AlwaysRecorder::AlwaysRecorder(AlwaysOptions options, std::shared_ptr<journal::Journal> journal)
    : options_(std::move(options)),
      journal_(std::move(journal)),
      // The handler runs inside the splitter's Feed, Poll or Flush, which are
      // only ever called with mu_ held.
      splitter_([this](capture::Performance p) { onPerformanceLocked(std::move(p)); },
                {.Gap = options_.Gap, .WallAt = options_.WallAt, .SysExPlays = options_.SysEx}) {}

AlwaysRecorder::PortIndex AlwaysRecorder::Port(std::string_view name) {
  std::lock_guard lock(mu_);
  // A name seen before gets its old index. A new index is expected to equal names_.size(), so that
  // names_ stays indexed like the splitter.
  const PortIndex index = splitter_.Port(name);
  if (index < names_.size()) return index;
  names_.emplace_back(name);
  // A port that appears during a performance joins its journaled take; outside one, the next
  // TakeStarted gets all of names_.
  if (playing_ && journal_) {
    journal_->DeviceAdded(static_cast<int64_t>(index), names_.back());
    journaledPorts_ = names_.size();
  }
  return index;
}

void AlwaysRecorder::onPerformanceLocked(capture::Performance p) {
  // Runs with mu_ held. The journal's take ends here, and its file name becomes the key of the
  // temporary file; without a journal or an ended take the key is unjournaled-1, unjournaled-2 and
  // so on. Clearing playing_ lets the next active Feed start a new take.
  std::optional<journal::TakeId> id;
  std::string key;
  if (journal_) {
    journal_->TakeEnded();
    id = journal_->LastEnded();
    // Now, while the journal still remembers it.
    if (id) key = journal_->PathOf(*id).filename().string();
  }
  if (key.empty()) key = "unjournaled-" + std::to_string(++unjournaled_);
  playing_ = false;
  queue_.push_back({std::move(p), id, std::move(key)});
}

void AlwaysRecorder::Feed(PortIndex port, Clock::time_point at, const midi::Message& message) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // Ports never named through Port are ignored, which also keeps port a valid index into names_.
    if (port >= names_.size()) return;
    const std::size_t queued = queue_.size();
    splitter_.Feed(port, at, message);
    // A grown queue means this message ended a performance, and onPerformanceLocked has cleared
    // playing_. If the splitter is active again, the same call starts the next take with this
    // message.
    changed = queue_.size() != queued;
    if (splitter_.Active() && !playing_) {
      playing_ = true;
      start_ = at;
      changed = true;
      if (journal_) {
        // The take lists every port named so far, played or not; withoutSilentDevices drops the
        // silent ones on recovery.
        journal_->TakeStarted(model::NewRecording(options_.Take, names_), at);
        journal_->RecordingStarted();
        journaledPorts_ = names_.size();
      }
    }
    if (playing_ && journal_ && !message.empty() && !capture::IsPulse(message)) {
      // Times count from the take's start, clamped so a message stamped before start_ gets 0.
      // Empty messages and pulses are not journaled.
      journal_->Stored(static_cast<int64_t>(port), std::max(at - start_, Clock::duration::zero()), message);
    }
  }
  if (changed && options_.OnChange) options_.OnChange();
}

void AlwaysRecorder::PortGone(PortIndex port, Clock::time_point at) {
  {
    std::lock_guard lock(mu_);
    splitter_.PortGone(port, at);
  }
  // The performance may have a deadline now.
  if (options_.OnChange) options_.OnChange();
}

void AlwaysRecorder::JournalFailed(journal::TakeId take) {
  // Runs on the journal writer's thread; write checks this list to tell whether a failed
  // performance still has its journal.
  std::lock_guard lock(mu_);
  journalFailed_.push_back(take);
}

std::vector<AlwaysWritten> AlwaysRecorder::Poll(Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    // The splitter may end a performance here once its gap has passed, queueing it for the writes
    // below.
    splitter_.Poll(now);
  }
  std::vector<AlwaysWritten> out = writeQueued(now);
  // Performances that writeQueued has just kept have NextTry a full RetryEvery ahead, so with a
  // positive RetryEvery they are not tried twice in one Poll.
  for (Pending& p : unwritten_) {
    if (p.NextTry > now) continue;
    ++p.Info.Attempt;
    // Only the success is news: the first failure was told.
    if (write(p)) out.push_back(p.Info);
    p.NextTry = now + std::chrono::duration_cast<Clock::duration>(options_.RetryEvery);
  }
  dropWritten();
  return out;
}

std::vector<AlwaysWritten> AlwaysRecorder::Finish() {
  {
    std::lock_guard lock(mu_);
    splitter_.Flush();
  }
  // Counted before writeQueued, which may keep newly failed performances. Each earlier one gets
  // one last try and is reported whether it worked or not.
  const std::size_t earlier = unwritten_.size();
  std::vector<AlwaysWritten> out;
  for (std::size_t i = 0; i < earlier; ++i) {
    ++unwritten_[i].Info.Attempt;
    write(unwritten_[i]);
    out.push_back(unwritten_[i].Info);
  }
  for (AlwaysWritten& w : writeQueued(Clock::now())) out.push_back(std::move(w));
  dropWritten();
  if (journal_) journal_->Flush();
  return out;
}

std::optional<AlwaysRecorder::Clock::time_point> AlwaysRecorder::Deadline() const {
  // The earliest of the splitter's deadline and any retry time; empty when there is neither, and
  // the main loop then sleeps its idle time. unwritten_ is not guarded by mu_.
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mu_);
    next = splitter_.Deadline();
  }
  for (const Pending& p : unwritten_) {
    if (!next || p.NextTry < *next) next = p.NextTry;
  }
  return next;
}

std::vector<AlwaysWritten> AlwaysRecorder::writeQueued(Clock::time_point now) {
  std::vector<AlwaysWritten> out;
  // Performances are taken one at a time under mu_ and written without it. Each one taken is
  // reported once, written or not, and a failed one is kept for retries.
  while (true) {
    std::optional<Finished> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    Pending p;
    p.Info.StartWall = next->Performance.StartWall;
    p.Info.Devices = next->Performance.Devices.size();
    p.Info.Messages = next->Performance.MessageCount();
    p.Info.Length = next->Performance.Length();
    p.Info.Journaled = next->Journal.has_value();
    p.Journal = next->Journal;
    p.Key = std::move(next->Key);
    p.Take = capture::ToRecording(std::move(next->Performance), options_.Take);
    // File I/O with no lock held: the MIDI threads feed on meanwhile.
    const bool written = write(p);
    out.push_back(p.Info);
    if (!written) keep(std::move(p), now);
  }
  return out;
}

void AlwaysRecorder::keep(Pending p, Clock::time_point now) {
  p.NextTry = now + std::chrono::duration_cast<Clock::duration>(options_.RetryEvery);
  unwritten_.push_back(std::move(p));
}

void AlwaysRecorder::dropWritten() {
  std::erase_if(unwritten_, [](const Pending& p) { return !p.Info.Failure; });
}

bool AlwaysRecorder::write(Pending& p) {
  // The temporary name carries the key, which finishLeftovers later uses to find a leftover's
  // journal.
  const std::string temp = capture::PerformanceTempName(::getpid(), p.Key);
  auto path = capture::WritePerformanceFile(options_.Folder, p.Info.StartWall, temp, [&](int fd) {
    Status st = fillSMF(fd, p.Take);
    if (st && options_.AtStep) options_.AtStep("filled");
    return st;
  });
  if (!path) {
    // Failure stays set until a later write succeeds, and Path is cleared so no stale path is
    // reported.
    p.Info.Failure =
        Error("cannot write a performance into " + QuotePath(options_.Folder.string()) + ": " + path.error().Text());
    p.Info.Path.clear();
    if (p.Journal) {
      std::lock_guard lock(mu_);
      // A journaled take still counts as journaled unless the journal's writer reported failing on
      // it.
      p.Info.Journaled = std::ranges::find(journalFailed_, *p.Journal) == journalFailed_.end();
    }
    return false;
  }
  p.Info.Failure.reset();
  p.Info.Path = *path;
  if (options_.AtStep) options_.AtStep("linked");
  // The journal goes before the temporary name: while both are there, a run
  // after a kill knows the journal's performance is in its file.
  if (p.Journal && journal_) {
    journal_->Discard(*p.Journal);
    journal_->Flush();
  } else if (!p.OldJournal.empty()) {
    if (auto st = journal::Remove(p.OldJournal); !st) return true;  // the temporary name keeps the mark
  }
  capture::RemovePerformanceTemp(options_.Folder, temp);
  return true;
}

void AlwaysRecorder::finishLeftovers(const std::filesystem::path& journalDir, std::vector<std::string>& lines) {
  // A leftover with WrittenAs has its file written already. Any other leftover is removed,
  // together with the file named by EmptyClaim if there is one.
  for (const capture::LeftoverTemp& l : capture::FindLeftoverTemps(options_.Folder)) {
    std::error_code ec;
    if (!l.WrittenAs.empty()) {
      // Written by a run killed before its journal went: the journal goes now.
      const std::filesystem::path journalFile = journalDir / l.Key;
      // Only keys ending in the journal extension name a journal; unjournaled keys have none to
      // remove.
      if (l.Key.ends_with(journal::kJournalExtension) && std::filesystem::exists(journalFile, ec)) {
        if (auto st = journal::Remove(journalFile); !st) {
          lines.push_back("journal " + QuotePath(journalFile.string()) + " of " + QuotePath(l.WrittenAs.string()) +
                          " stays: " + st.error().Text());
          // The temporary file stays as the mark, so the next run tries this journal again.
          continue;
        }
      }
      lines.push_back("found " + QuotePath(l.WrittenAs.string()) + " written by a run cut short");
    } else if (!l.EmptyClaim.empty()) {
      std::filesystem::remove(l.EmptyClaim, ec);
    }
    // Removal errors are ignored, and the folder is synced after each leftover.
    std::filesystem::remove(l.Path, ec);
    SyncFolder(options_.Folder);
  }
}

std::vector<std::string> AlwaysRecorder::Recover(const std::filesystem::path& journalDir) {
  std::vector<std::string> lines;
  // Leftovers go first, so a journal whose performance already has its file is removed before the
  // listing and is not written a second time.
  finishLeftovers(journalDir, lines);
  auto list = journal::List(journalDir);
  if (!list) {
    lines.push_back(list.error().Text());
    return lines;
  }
  for (const journal::Summary& s : *list) {
    if (!s.Recoverable) {
      lines.push_back("journal " + QuotePath(s.Path.string()) + " is unreadable; it stays");
      continue;
    }
    auto take = journal::Recover(s.Path);
    if (!take) {
      lines.push_back(take.error().Text() + "; it stays");
      continue;
    }
    Pending p;
    p.Take = withoutSilentDevices(std::move(*take));
    // A run cut short has no note-offs for what was down at the end.
    capture::ReleaseHeld(p.Take.Tracks, lastTimestamp(p.Take));
    p.Info.StartWall = s.Started;
    p.Info.Devices = p.Take.Devices.size();
    p.Info.Messages = messageCount(p.Take);
    p.Info.Length = lastTimestamp(p.Take);
    p.Info.Journaled = true;
    p.Info.Recovered = true;
    p.Info.Damaged = s.Damaged;
    p.OldJournal = s.Path;
    p.Key = s.Path.filename().string();
    // A take with no messages gets no file; its journal is only removed.
    if (p.Info.Messages == 0) {
      if (auto st = journal::Remove(s.Path); !st) {
        lines.push_back("journal " + QuotePath(s.Path.string()) + " stays: " + st.error().Text());
      }
      continue;
    }
    const bool written = write(p);
    lines.push_back(DescribeWritten(p.Info, options_.RetryEvery, false));
    // A failed write is kept with OldJournal set, so a later successful retry removes the journal
    // file.
    if (!written) keep(std::move(p), Clock::now());
  }
  return lines;
}

Result<std::filesystem::path> AlwaysJournalDir() {
  auto takes = journal::TakesDir();
  if (!takes) return Fail(takes.error());
  return takes->parent_path() / "always";
}

Status CheckFolderWritable(const std::filesystem::path& folder) {
  const std::string shown = QuotePath(folder.string());
  std::error_code ec;
  // status with an error code throws no exception; a folder whose status cannot be read is
  // reported as not existing.
  const auto st = std::filesystem::status(folder, ec);
  if (!std::filesystem::exists(st)) return Fail("folder " + shown + " does not exist");
  if (!std::filesystem::is_directory(st)) return Fail(shown + " is not a folder");
  // Creating files in the folder needs both write and search permission; errno is read right after
  // access fails.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Fail("cannot write into folder " + shown + ": " + ErrnoText(errno));
  }
  return Ok();
}

std::string DescribeWritten(const AlwaysWritten& w, std::chrono::nanoseconds retryEvery, bool final) {
  const std::string whose = w.Recovered ? "the performance of a run cut short" : "the performance";
  if (w.Failure) {
    std::string line = w.Failure->Text() + "; ";
    if (!final) {
      // The retry period in whole seconds, at least 1: 500ms is shown as 1 s.
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(retryEvery).count();
      return line + whose + " is kept and the write tried again every " + std::to_string(std::max<int64_t>(s, 1)) +
             " s";
    }
    return line + whose + (w.Journaled ? " stays in its journal for the next run" : " is lost: it has no journal");
  }
  std::string line = FormatWrittenPerformance(w);
  if (w.Recovered) {
    line += ", recovered from a run cut short";
    if (w.Damaged) line += " (its journal was damaged; what came after the damage is lost)";
  }
  // Attempt 1 is the first write, so only retries are mentioned: 2 gives "at the 2nd attempt".
  if (w.Attempt > 1) line += ", at the " + ordinal(w.Attempt) + " attempt";
  return line;
}

std::string FormatWrittenPerformance(const AlwaysWritten& w) {
  return "wrote " + QuotePath(w.Path.string()) + ": " + std::to_string(w.Devices) +
         (w.Devices == 1 ? " device, " : " devices, ") + std::to_string(w.Messages) +
         (w.Messages == 1 ? " message, " : " messages, ") + FormatElapsed(w.Length);
}

}  // namespace veltro::cli
