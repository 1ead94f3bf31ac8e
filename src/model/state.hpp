#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "model/take_settings.hpp"

namespace veltro::model {

// Where the window was and how large, in screen pixels.
struct WindowGeometry {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;

  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// Window sizes and positions beyond this many pixels are not a screen's.
inline constexpr int64_t MaxWindowCoordinate = 100000;

// The persisted user settings. No lock: changed only on the UI thread and
// only while no take runs.
struct AppState {
  TakeSettings Take{.Metronome = true};
  std::string LastDir;
  // Added to the latencies the audio and MIDI systems report (see
  // recorder::Config), for hardware that reports none.
  double LatencyOffsetMs = 0;
  // Takes keep system-exclusive and system messages besides channel ones.
  bool RecordSysEx = false;
  // Absent until the window has been closed once.
  std::optional<WindowGeometry> Window;
  // While idle the window keeps what was played for Capture: the last
  // CaptureMinutes, a performance beginning after a silence of at least
  // CaptureGapSeconds.
  int64_t CaptureMinutes = 10;
  int64_t CaptureGapSeconds = 30;
  // Ports the user left out of takes, by name; any other port is recorded,
  // a new one too.
  std::set<std::string> UntickedPorts;

  friend bool operator==(const AppState&, const AppState&) = default;
};

AppState NewAppState();

// The range of the latency offset: wider than any real device's latency.
inline constexpr double MinLatencyOffsetMs = -500;
inline constexpr double MaxLatencyOffsetMs = 500;
// ms within that range; NaN gives 0.
double ClampLatencyOffsetMs(double ms);

// The settings folder: the per-user configuration directory joined with
// "Veltro".
Result<std::filesystem::path> appDir();

// Never fails: anything unreadable or malformed gives the defaults.
AppState LoadState();

// What LoadState gives, and why it gave the defaults when a settings file was
// there but could not be used: not a regular file (a FIFO, a device, a
// folder), larger than MaxStateFileBytes, unreadable or malformed.
struct LoadedState {
  AppState State;
  std::optional<Error> Problem;
};
LoadedState LoadStateReporting();

inline constexpr int64_t MinCaptureMinutes = 1;
inline constexpr int64_t MaxCaptureMinutes = 60;
inline constexpr int64_t MinCaptureGapSeconds = 1;
inline constexpr int64_t MaxCaptureGapSeconds = 3600;

// Settings are a few hundred bytes; anything past this is not ours.
inline constexpr std::int64_t MaxStateFileBytes = 1 << 20;
// Replaces state.json through a temporary file in the same folder, so a
// failed or interrupted save leaves the earlier file as it was. A settings
// file that could not be read (malformed, too large) is first moved aside to
// state.json.bad, so the user's hand edits are never lost to the defaults.
Status SaveState(const AppState& state);

// The content of state.json: ten lines, no final newline, and four more
// (window_x, window_y, window_width, window_height) when the window's
// geometry is known, then capture_minutes and capture_gap_seconds each when
// it is not its default, then unticked_ports (a list of names in their
// sorted order) when a port has been left out. Fails only for a
// tempo JSON cannot hold (NaN or an infinity).
Result<std::string> EncodeState(const AppState& state);

// Decodes a state file over the defaults, skipping a UTF-8 byte-order mark.
// Malformed JSON (or anything but an object) is an error, and LoadState then
// uses the defaults for every field. Otherwise each key is taken on its own:
// a value of the wrong kind, or null, keeps that key's default (a window key
// loses the whole geometry) and costs no other key. Values of the right kind
// are brought into the ranges a take accepts: tempo clamped to
// MinBPM..MaxBPM, the numerator to 1..32, the denominator to 1..64 and down
// to a power of two, the latency offset to its range, capture_minutes to
// 1..60 and capture_gap_seconds to 1..3600; an entry of unticked_ports that
// is not a string is passed over.
Result<AppState> DecodeState(std::string_view content);

}  // namespace veltro::model
