#include "cli/take.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "cli/console.hpp"
#include "cli/output.hpp"
#include "cli/status.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "export/export.hpp"

namespace veltro::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kRefresh = 250ms;

std::tm localNow() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

std::string tempFolder() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

Take::Take(const Options& options, std::vector<std::string> ports, recorder::Recorder& rec,
           std::shared_ptr<WakePipe> wake)
    : options_(options),
      ports_(std::move(ports)),
      rec_(rec),
      wake_(std::move(wake)),
      progress_(std::make_shared<Progress>(ports_)),
      journal_(journal::Journal::New({.Dir = {}, .OnFailure = journalFailed(progress_, wake_)})),
      onTerminal_(::isatty(STDERR_FILENO) == 1) {}

Status Take::Start() {
  rec_.SetTakeObserver(journal_);
  rec_.SetCallbacks(callbacks());
  recorder::Config cfg;
  cfg.Take = options_.Take;
  cfg.SysEx = options_.SysEx;
  cfg.CountInBars = countsIn() ? 1 : 0;
  cfg.LatencyCompensation = options_.LatencyCompensation;
  cfg.LatencyOffsetMs = options_.LatencyOffsetMs.value_or(0);
  if (auto st = rec_.Start(ports_, cfg); !st) return st;
  // The journal's file is made now: a journal that cannot be written says
  // so before the start line and the status line.
  journal_->Flush();
  return Ok();
}

TakeEnd Take::Wait() {
  bool announced = false;
  while (true) {
    const model::RecordState state = rec_.State();
    const std::chrono::nanoseconds elapsed = rec_.Elapsed();
    const Progress::Snapshot snap = progress_->Read();

    if (state == model::StateRecording && !announced && (!countsIn() || snap.CountInOver)) {
      // The capture start is under way by now: without a count-in Start
      // began it, and after one it begins before the first beat that is
      // not a count-in beat is reported. Announce once the ports listen,
      // so that what is played after the line is in the take.
      rec_.WaitCaptureStarts();
      announced = true;
      if (!onTerminal_) LogLine(FormatStartLine(ports_, options_.Output));
    }
    for (const Progress::Notice& n : progress_->TakeNotices()) {
      clearStatus();
      switch (n.What) {
        case Progress::Change::kLost:
          LogLine("lost " + Quote(n.Name) + "; recording goes on");
          break;
        case Progress::Change::kBack:
          LogLine("back " + Quote(n.Name) + "; recording on into its track");
          break;
        case Progress::Change::kAdded:
          LogLine("new " + Quote(n.Name) + "; recording into a track of its own");
          break;
      }
    }
    if (snap.CaptureError) {
      clearStatus();
      error_ = *snap.CaptureError;
      return TakeEnd::CaptureFailed;
    }
    const bool timing = options_.Duration && state == model::StateRecording;
    if (timing && elapsed >= *options_.Duration) return TakeEnd::Duration;
    if (onTerminal_) drawStatus(state, elapsed, snap);

    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRefresh);
    if (timing) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*options_.Duration - elapsed);
      timeout = std::clamp(left, std::chrono::milliseconds(1), timeout);
    }
    if (wake_->Wait(timeout)) return TakeEnd::Signal;
  }
}

model::Recording Take::Stop() {
  elapsed_ = rec_.Elapsed();
  std::optional<model::Recording> take = rec_.Stop();
  journaled_ = journal_->LastEnded();
  rec_.WaitCaptureStarts();
  if (onTerminal_ && drawn_) WriteAll(STDERR_FILENO, "\n");
  if (const int64_t early = rec_.DroppedBeforeZero(); early > 0) {
    LogLine("left out " + std::to_string(early) + (early == 1 ? " message" : " messages") +
            " played before the first click of the count-in");
  }
  return take ? std::move(*take) : model::Recording{};
}

int Take::Save(const model::Recording& take) {
  const auto outcome = SaveTake(options_.Output, FallbackPaths(options_.Output, localNow(), tempFolder()),
                                [&](const std::string& path) { return smfexport::Write(path, take); });
  if (!outcome.Path.empty()) {
    DropJournal();
  } else {
    journal_->Flush();
  }
  if (!outcome.OutputError) {
    LogLine(FormatWrittenLine(outcome.Path, take, elapsed_));
    return kExitOK;
  }
  std::string line = outcome.OutputError->Text();
  if (!outcome.Path.empty()) {
    line += "; the take was saved to " + QuotePath(outcome.Path);
  } else {
    line += "; the take could not be saved anywhere else either";
    for (const Error& e : outcome.FallbackErrors) line += "; " + e.Text();
    if (journaled_ && !progress_->Read().Unprotected) {
      line += "; it stays in its journal " + QuotePath(journal_->PathOf(*journaled_).string()) +
              " (veltro-rec --recover OUTPUT.mid writes it)";
    } else {
      line += "; crash protection was off, so the take is lost";
    }
  }
  FailLine(line);
  return kExitError;
}

void Take::DropJournal() {
  if (journaled_) journal_->Discard(*journaled_);
  journal_->Flush();
}

// The callbacks own what they touch: a beat may still be reported after
// Stop, when this Take may be gone. Each takes only the Progress mutex, and
// the Recorder calls none with its own mutex held.
recorder::Callbacks Take::callbacks() {
  recorder::Callbacks cb;
  // Metronome thread.
  cb.OnBeat = [p = progress_, w = wake_](int64_t beat, bool, bool countIn) {
    if (p->SetBeat(beat, countIn)) w->Wake();
  };
  // MIDI input threads.
  cb.OnDeviceNote = [p = progress_](int64_t device, int64_t count) { p->SetCount(device, count); };
  // Disconnect poller, or the capture-start thread for a port that did not open.
  cb.OnDeviceDisconnected = [p = progress_, w = wake_](int64_t device) {
    p->SetLost(device);
    w->Wake();
  };
  // The capture's port watcher.
  cb.OnDeviceBack = [p = progress_, w = wake_](int64_t device) {
    p->SetBack(device);
    w->Wake();
  };
  cb.OnDeviceAdded = [p = progress_, w = wake_](int64_t device, const std::string& name) {
    p->AddDevice(device, name);
    w->Wake();
  };
  // Capture-start thread: no port of the take could be opened.
  cb.OnCaptureError = [p = progress_, w = wake_](const std::string& text) {
    p->SetCaptureError(text);
    w->Wake();
  };
  return cb;
}

// Journal writer thread, with no lock of ours held. The journal has logged
// the line that crash protection is off; the status line keeps saying so.
journal::FailureHandler Take::journalFailed(std::shared_ptr<Progress> p, std::shared_ptr<WakePipe> w) {
  return [p = std::move(p), w = std::move(w)](journal::TakeId, const Error&) {
    p->SetUnprotected();
    w->Wake();
  };
}

void Take::drawStatus(model::RecordState state, std::chrono::nanoseconds elapsed, const Progress::Snapshot& snap) {
  StatusInfo info;
  info.State = state;
  info.Elapsed = elapsed;
  info.BPM = options_.Take.BPM;
  info.BeatsPerBar = options_.Take.TimeSigNum;
  info.CountInBeat = snap.Beat;
  info.CountInBeats = options_.Take.TimeSigNum;
  info.Unprotected = snap.Unprotected;
  for (std::size_t i = 0; i < snap.Names.size(); ++i) {
    info.Devices.push_back({snap.Names[i], snap.Counts[i], snap.Lost[i]});
  }
  WriteAll(STDERR_FILENO, "\r" + FormatStatusLine(info, TerminalWidth()) + "\x1b[K");
  drawn_ = true;
}

void Take::clearStatus() {
  if (onTerminal_ && drawn_) WriteAll(STDERR_FILENO, "\r\x1b[K");
}

}  // namespace veltro::cli
