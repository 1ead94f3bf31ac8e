#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace veltro::model {

// The persisted user settings. No lock: changed only on the UI thread and
// only while no take runs.
struct AppState {
  double BPM = 120;
  int64_t TimeSigNum = 4;
  int64_t TimeSigDenom = 4;
  bool MetronomeEnabled = true;
  bool IncludeMetronomeTrack = false;
  std::string LastDir;

  friend bool operator==(const AppState&, const AppState&) = default;
};

AppState NewAppState();

// The settings folder: the per-user configuration directory joined with
// "Veltro".
Result<std::filesystem::path> appDir();

// Never fails: anything unreadable or malformed gives the defaults.
AppState LoadState();
Status SaveState(const AppState& state);

}  // namespace veltro::model
