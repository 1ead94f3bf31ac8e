#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/recording.hpp"

// The texts veltro-rec shows while and after it records.
namespace veltro::cli {

struct DeviceStatus {
  std::string Name;
  int64_t Messages = 0;
  bool Lost = false;
};

struct StatusInfo {
  model::RecordState State = model::StateIdle;
  // Since recording began (count-in excluded).
  std::chrono::nanoseconds Elapsed{0};
  double BPM = 120;
  int64_t BeatsPerBar = 4;
  // During the count-in: the latest beat heard (0-based; -1 before the
  // first) and the number of count-in beats.
  int64_t CountInBeat = -1;
  int64_t CountInBeats = 0;
  // The take's journal could not be written: a crash would lose it.
  bool Unprotected = false;
  std::vector<DeviceStatus> Devices;
};

// "01:02.3" (minutes:seconds.tenths), or "1:02:03.4" from an hour on.
std::string FormatElapsed(std::chrono::nanoseconds elapsed);

// The one-line status shown on a terminal, cut to width - 1 characters so
// that it never wraps:
//   recording 00:12.3 | bar 4 beat 2 | keys:out 120, pads:out 7 (lost)
// Bars and beats count from the start of recording at the take's tempo. A
// take without crash protection says so before the devices, where a narrow
// terminal does not cut it off.
std::string FormatStatusLine(const StatusInfo& info, std::size_t width);

// The line logged when recording begins.
std::string FormatStartLine(const std::vector<std::string>& ports, const std::string& output);

// The line logged once the take is written.
std::string FormatWrittenLine(const std::string& path, const model::Recording& take, std::chrono::nanoseconds elapsed);

}  // namespace veltro::cli
