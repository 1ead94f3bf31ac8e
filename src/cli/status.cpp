/*
 * Builds the lines veltro-rec prints: an elapsed-time stamp, the one-line terminal status, and the
 * lines logged when a take starts and when it is written. FormatStatusLine joins the state name,
 * the elapsed time while recording, the position from position(), a crash-protection note, and
 * each device with its message count. It then cuts the result by characters, not bytes, to fit the
 * terminal.
 */
#include "cli/status.hpp"

#include <cmath>
#include <cstdio>

#include "core/quote.hpp"
#include "core/utf8.hpp"

namespace veltro::cli {
namespace {

// The first n characters of text (one per UTF-8 sequence or stray byte).
std::string cutToCharacters(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  // Each pass steps over one character. A zero-length decode is counted as a single byte, so stray
  // bytes still move i forward and the loop always ends.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    uint32_t codePoint = 0;
    const std::size_t len = DecodeCodePoint(text, i, codePoint);
    i += len == 0 ? 1 : len;
  }
  // i always lands at the end of a whole decoded sequence, so the cut never splits a multi-byte
  // character.
  return text.substr(0, i);
}

std::string position(const StatusInfo& info) {
  // A BeatsPerBar of zero or less is treated as 1, so the division and modulo below never divide
  // by zero.
  const int64_t perBar = info.BeatsPerBar > 0 ? info.BeatsPerBar : 1;
  if (info.State == model::StateCountIn) {
    // CountInBeat is 0-based and is -1 before the first beat, so the +1 shows 0/3 before any beat
    // and 2/3 after beat index 1.
    return "count-in " + std::to_string(info.CountInBeat + 1) + "/" + std::to_string(info.CountInBeats);
  }
  const double seconds = std::chrono::duration<double>(info.Elapsed).count();
  // For example, 2.6 s at 120 BPM is 5.2 beats, floored to 5. In 3/4 that gives bar 5/3+1 = 2 and
  // beat 5%3+1 = 3.
  const auto beats = static_cast<int64_t>(std::floor(seconds * info.BPM / 60));
  return "bar " + std::to_string(beats / perBar + 1) + " beat " + std::to_string(beats % perBar + 1);
}

std::string stateName(model::RecordState state) {
  switch (state) {
    case model::StateCountIn:
      return "counting in";
    case model::StateRecording:
      return "recording";
    case model::StateIdle:
      break;
  }
  // StateIdle, and any value the switch does not list, reads as stopped.
  return "stopped";
}

}  // namespace

std::string FormatElapsed(std::chrono::nanoseconds elapsed) {
  // Negative durations clamp to zero. The division truncates, so 1250 ms is 12 tenths and shows
  // "00:01.2"; it never rounds up.
  const int64_t tenths = std::max<int64_t>(elapsed.count(), 0) / 100'000'000;
  const int64_t seconds = tenths / 10;
  char buf[48];
  // From an hour on, hours are unpadded and minutes wrap at 60. Below that, minutes reach at most
  // 59.
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                  static_cast<long long>(tenths % 10));
  } else {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld.%lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60), static_cast<long long>(tenths % 10));
  }
  return buf;
}

std::string FormatStatusLine(const StatusInfo& info, std::size_t width) {
  std::string line = stateName(info.State);
  // Idle shows only its name. A count-in shows its position but no elapsed time, which only runs
  // while recording.
  if (info.State != model::StateIdle) {
    if (info.State == model::StateRecording) line += " " + FormatElapsed(info.Elapsed);
    line += " | " + position(info);
  }
  // This note goes before the devices, so a narrow cut drops device names before it drops the
  // note.
  if (info.Unprotected) line += " | crash protection off";
  for (std::size_t i = 0; i < info.Devices.size(); ++i) {
    const DeviceStatus& d = info.Devices[i];
    line += i == 0 ? " | " : ", ";
    line += d.Name + " " + std::to_string(d.Messages);
    if (d.Lost) line += " (lost)";
  }
  // Cutting to width - 1 keeps the line out of the last column. A width of 0 gives an empty line.
  return cutToCharacters(line, width > 0 ? width - 1 : 0);
}

std::string FormatStartLine(const std::vector<std::string>& ports, const std::string& output) {
  std::string line = "recording from ";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) line += ", ";
    line += Quote(ports[i]);
  }
  return line + " into " + QuotePath(output);
}

std::string FormatWrittenLine(const std::string& path, const model::Recording& take, std::chrono::nanoseconds elapsed) {
  int64_t messages = 0;
  // The message total is the sum of every track's size. The device count comes from take.Devices
  // on its own.
  for (const auto& track : take.Tracks) messages += static_cast<int64_t>(track.size());
  const std::size_t devices = take.Devices.size();
  return "wrote " + QuotePath(path) + ": " + std::to_string(devices) + (devices == 1 ? " device, " : " devices, ") +
         std::to_string(messages) + (messages == 1 ? " message, " : " messages, ") + FormatElapsed(elapsed) +
         " recorded";
}

}  // namespace veltro::cli
