#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "midi/message.hpp"
#include "model/recording.hpp"
#include "model/take_observer.hpp"

namespace veltro::journal {

// The folder of take journals: $XDG_STATE_HOME/Veltro/takes when that
// variable holds an absolute path, else $HOME/.local/state/Veltro/takes;
// ~/Library/Application Support/Veltro/takes on macOS. Reads the
// environment only; the folder is made when a journal is first written.
Result<std::filesystem::path> TakesDir();

// Names one take of a Journal (counted from 1 in each Journal).
enum class TakeId : uint64_t {};

// Called at most once per take, on the journal's writer thread, with no lock
// of the journal held: that take's journal could not be written (the folder
// or file cannot be made, the disk is full, the writer fell far behind, the
// file was deleted while its take ran).
// The take itself goes on without crash protection, and nothing more of it
// is journaled. Must not call Flush nor destroy the Journal.
using FailureHandler = std::function<void(TakeId take, const Error& error)>;

struct Options {
  std::filesystem::path Dir;  // empty: TakesDir()
  FailureHandler OnFailure;
};

// Keeps a crash journal of every take of a Recorder: one file per take in
// Dir, written by a thread of the journal's own, so a take killed with its
// process can be recovered (see recovery.hpp). Register it with
// Recorder::SetTakeObserver. Data reaches the operating system within about
// 100 ms and the disk within about a second. A file stays locked (flock)
// while its take runs and afterwards until Discard or the Journal's end (for
// the latest 16 ended takes), so another process's List does not offer a
// take that is still being saved. One Journal per process, for its life.
class Journal final : public model::TakeObserver {
 public:
  static std::shared_ptr<Journal> New(Options options = {});
  // Drains like Flush and closes the files; journals not discarded stay.
  ~Journal() override;

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // TakeObserver: each only queues the event for the writer thread.
  void TakeStarted(const model::Recording& take, std::chrono::steady_clock::time_point zero) override;
  void RecordingStarted() override;
  void Stored(int64_t device, std::chrono::nanoseconds timestamp, const midi::Message& message) override;
  void Lost(int64_t device) override;
  void Back(int64_t device) override;
  void DeviceAdded(int64_t device, const std::string& name) override;
  void TakeEnded() override;

  // The take that ended last: read it right after a Recorder::Stop that
  // returned a take, on the same thread, to name that take's journal.
  // nullopt before the first take ended.
  std::optional<TakeId> LastEnded() const;
  // The take running now, or nullopt.
  std::optional<TakeId> Current() const;
  // The file the take is written to (it appears on the writer thread a
  // moment after the take starts); empty when the journal has no folder, and
  // for a take begun more than kRememberedPaths takes ago, so that a journal
  // of endless short takes stays small.
  static constexpr std::size_t kRememberedPaths = 64;
  std::filesystem::path PathOf(TakeId take) const;

  // The take was saved or dropped on purpose: its file is deleted, on the
  // writer thread, after what was queued before it. Returns at once. A
  // running take stops being journaled; an unknown one changes nothing.
  void Discard(TakeId take);

  // Waits until everything queued so far is written and on the disk, and
  // discarded files are gone (program exit, tests). Blocks on file I/O.
  void Flush();

 private:
  struct Shared;
  explicit Journal(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

}  // namespace veltro::journal
