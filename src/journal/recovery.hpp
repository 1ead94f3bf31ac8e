#pragma once

// Finding and reading back the journals that takes left behind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "model/recording.hpp"

namespace veltro::journal {

struct Summary {
  std::filesystem::path Path;
  // Wall-clock start of the take (the file's modification time when not
  // even the header could be read).
  std::chrono::system_clock::time_point Started;
  // Time of the latest message or mark, counted like message timestamps.
  std::chrono::nanoseconds Length{0};
  std::vector<std::string> Devices;
  int64_t Messages = 0;
  bool Damaged = false;      // a damaged part or a torn tail was skipped
  // Length as it stood at the first damage: what came before is all there.
  std::chrono::nanoseconds DamagedAfter{0};
  // The header was lost: the take comes back with the default settings
  // (120 BPM, 4/4, no metronome track), its devices numbered, and Started
  // taken from the end of its count-in or the file's modification time.
  bool HeaderLost = false;
  bool Ended = false;        // the take was stopped (e.g. the window closed) rather than killed
  bool Recoverable = true;   // false: nothing of the take is left; only Remove helps
  // Written by a newer version of the program (its format number): not
  // recoverable here, but not damaged either, so it is kept for that version.
  uint32_t NewerVersion = 0;
};

// Every journal in dir that no live process holds, newest first. Reads each
// file through, a piece at a time: run it off the UI thread. A missing folder gives no journals.
// The journal of a take that ended or was killed in its count-in holds
// nothing to recover: it is deleted here and not listed.
Result<std::vector<Summary>> List(const std::filesystem::path& dir);

// The take as far as its journal is intact: settings, devices with their
// lost marks, every message with its stored timestamp, in stored order. Of
// a journal that lost its header, the events with the default settings.
Result<model::Recording> Recover(const std::filesystem::path& path);

// Deletes a journal, unless a live process is still writing it.
Status Remove(const std::filesystem::path& path);

}  // namespace veltro::journal
