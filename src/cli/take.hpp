#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/progress.hpp"
#include "cli/wake_pipe.hpp"
#include "core/error.hpp"
#include "journal/journal.hpp"
#include "model/recording.hpp"
#include "recorder/recorder.hpp"

// One take of veltro-rec, from its start to its saved file.
namespace veltro::cli {

enum class TakeEnd { Duration, Signal, CaptureFailed };

// Start, Wait, Stop and Save are separate steps so that work bound to the
// take can begin with it and end after the save. The take is journaled from
// Start until it is saved, so a crash or a kill in between leaves it for
// --recover. All steps run on the main thread.
class Take {
 public:
  Take(const Options& options, std::vector<std::string> ports, recorder::Recorder& rec, std::shared_ptr<WakePipe> wake);

  Status Start();

  // Shows the progress until the duration has passed, a stop signal came or
  // the capture failed.
  TakeEnd Wait();

  model::Recording Stop();

  // Writes the take to the output, or else to a fallback file; the exit
  // status. The journal goes once the take is in a file.
  int Save(const model::Recording& take);

  // The take is in a file, or there is nothing to keep: its journal goes,
  // and is gone when this returns.
  void DropJournal();

  const std::string& CaptureError() const { return error_; }

 private:
  recorder::Callbacks callbacks();
  bool countsIn() const { return options_.Take.Metronome; }
  static journal::FailureHandler journalFailed(std::shared_ptr<Progress> p, std::shared_ptr<WakePipe> w);
  void drawStatus(model::RecordState state, std::chrono::nanoseconds elapsed, const Progress::Snapshot& snap);
  void clearStatus();

  const Options& options_;
  const std::vector<std::string> ports_;
  recorder::Recorder& rec_;
  const std::shared_ptr<WakePipe> wake_;
  const std::shared_ptr<Progress> progress_;
  const std::shared_ptr<journal::Journal> journal_;
  const bool onTerminal_;
  std::optional<journal::TakeId> journaled_;
  bool drawn_ = false;
  std::chrono::nanoseconds elapsed_{0};
  std::string error_;
};

}  // namespace veltro::cli
