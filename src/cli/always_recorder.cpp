#include "cli/always_recorder.hpp"

#include <unistd.h>

#include <utility>

#include "capture/performance_file.hpp"
#include "cli/status.hpp"
#include "core/errno_text.hpp"
#include "core/quote.hpp"
#include "export/export.hpp"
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

std::chrono::nanoseconds lastTimestamp(const model::Recording& r) {
  std::chrono::nanoseconds last{0};
  for (const auto& t : r.Tracks) {
    if (!t.empty()) last = std::max(last, t.back().Timestamp);
  }
  return last;
}

// Claims a fresh name for the start and writes the take over it; the claimed
// file goes again when the write fails, so no empty file is left behind.
Result<std::filesystem::path> writeNamed(const std::filesystem::path& folder,
                                         std::chrono::system_clock::time_point start, const model::Recording& take) {
  auto path = capture::ClaimPerformanceFile(folder, start);
  if (!path) return Fail(path.error());
  if (auto st = smfexport::Write(path->string(), take); !st) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return Fail("write " + QuotePath(path->string()) + ": " + st.error().Text());
  }
  return *path;
}

}  // namespace

AlwaysRecorder::AlwaysRecorder(AlwaysOptions options, std::shared_ptr<journal::Journal> journal)
    : options_(std::move(options)),
      journal_(std::move(journal)),
      // The handler runs inside the splitter's Feed, Poll or Flush, which are
      // only ever called with mu_ held.
      splitter_([this](capture::Performance p) { onPerformanceLocked(std::move(p)); },
                {.Gap = options_.Gap, .WallAt = options_.WallAt}) {}

AlwaysRecorder::PortIndex AlwaysRecorder::Port(std::string_view name) {
  std::lock_guard lock(mu_);
  const PortIndex index = splitter_.Port(name);
  if (index < names_.size()) return index;
  names_.emplace_back(name);
  if (playing_ && journal_) {
    journal_->DeviceAdded(static_cast<int64_t>(index), names_.back());
    journaledPorts_ = names_.size();
  }
  return index;
}

void AlwaysRecorder::onPerformanceLocked(capture::Performance p) {
  std::optional<journal::TakeId> id;
  if (journal_) {
    journal_->TakeEnded();
    id = journal_->LastEnded();
  }
  playing_ = false;
  queue_.push_back({std::move(p), id});
}

void AlwaysRecorder::Feed(PortIndex port, Clock::time_point at, const midi::Message& message) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (port >= names_.size()) return;
    const std::size_t queued = queue_.size();
    splitter_.Feed(port, at, message);
    changed = queue_.size() != queued;
    // Whether a performance runs after this message is the splitter's word:
    // it has a deadline exactly then.
    const bool nowPlaying = splitter_.Deadline().has_value();
    if (nowPlaying && !playing_) {
      playing_ = true;
      start_ = at;
      changed = true;
      if (journal_) {
        journal_->TakeStarted(model::NewRecording(options_.Take, names_), at);
        journal_->RecordingStarted();
        journaledPorts_ = names_.size();
      }
    }
    if (playing_ && journal_ && !message.empty() && !capture::IsPulse(message)) {
      journal_->Stored(static_cast<int64_t>(port), std::max(at - start_, Clock::duration::zero()), message);
    }
  }
  if (changed && options_.OnChange) options_.OnChange();
}

std::vector<AlwaysWritten> AlwaysRecorder::Poll(Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    splitter_.Poll(now);
  }
  return writeQueued();
}

std::vector<AlwaysWritten> AlwaysRecorder::Finish() {
  {
    std::lock_guard lock(mu_);
    splitter_.Flush();
  }
  auto written = writeQueued();
  if (journal_) journal_->Flush();
  return written;
}

std::optional<AlwaysRecorder::Clock::time_point> AlwaysRecorder::Deadline() const {
  std::lock_guard lock(mu_);
  return splitter_.Deadline();
}

std::vector<AlwaysWritten> AlwaysRecorder::writeQueued() {
  std::vector<AlwaysWritten> out;
  while (true) {
    std::optional<Finished> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // File I/O with no lock held: the MIDI threads feed on meanwhile.
    out.push_back(write(std::move(*next)));
  }
  return out;
}

AlwaysWritten AlwaysRecorder::write(Finished f) {
  AlwaysWritten w;
  w.StartWall = f.Performance.StartWall;
  w.Devices = f.Performance.Devices.size();
  w.Messages = f.Performance.MessageCount();
  w.Length = f.Performance.Length();
  const model::Recording take =
      capture::ToRecording(std::move(f.Performance), options_.Take);
  auto path = writeNamed(options_.Folder, w.StartWall, take);
  if (!path) {
    w.Failure = path.error();
    return w;
  }
  w.Path = *path;
  if (journal_ && f.Journal) journal_->Discard(*f.Journal);
  return w;
}

std::vector<std::string> RecoverPerformances(const std::filesystem::path& journalDir,
                                             const std::filesystem::path& folder) {
  std::vector<std::string> lines;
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
    model::Recording kept = withoutSilentDevices(std::move(*take));
    AlwaysWritten w;
    w.StartWall = s.Started;
    w.Devices = kept.Devices.size();
    w.Messages = messageCount(kept);
    w.Length = lastTimestamp(kept);
    if (w.Messages > 0) {
      auto path = writeNamed(folder, s.Started, kept);
      if (!path) {
        lines.push_back(path.error().Text() + "; the performance stays in its journal " + QuotePath(s.Path.string()));
        continue;
      }
      w.Path = *path;
    }
    if (auto st = journal::Remove(s.Path); !st) {
      lines.push_back("journal " + QuotePath(s.Path.string()) + " stays: " + st.error().Text());
    }
    if (!w.Path.empty()) {
      lines.push_back(FormatWrittenPerformance(w) + ", recovered from a run cut short" +
                      (s.Damaged ? " (its journal was damaged; what came after the damage is lost)" : ""));
    }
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
  const auto st = std::filesystem::status(folder, ec);
  if (!std::filesystem::exists(st)) return Fail("folder " + shown + " does not exist");
  if (!std::filesystem::is_directory(st)) return Fail(shown + " is not a folder");
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Fail("cannot write into folder " + shown + ": " + ErrnoText(errno));
  }
  return Ok();
}

std::string FormatWrittenPerformance(const AlwaysWritten& w) {
  return "wrote " + QuotePath(w.Path.string()) + ": " + std::to_string(w.Devices) +
         (w.Devices == 1 ? " device, " : " devices, ") + std::to_string(w.Messages) +
         (w.Messages == 1 ? " message, " : " messages, ") + FormatElapsed(w.Length);
}

}  // namespace veltro::cli
