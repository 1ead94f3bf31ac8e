#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "model/take_settings.hpp"

// The command line of veltro-rec, and the checks that can be made on it
// before any port is opened.
namespace veltro::cli {

inline constexpr std::string_view kProgram = "veltro-rec";

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

// Recover: with an Output, write the newest take left in a journal there;
// without, list the journals. Always: every performance on every port, each
// into a file of its own in Folder, until a stop signal. Calibrate: measure
// the latency offset from taps along with clicks, and keep it in the
// settings.
enum class Command { Record, List, Recover, Always, Calibrate };

struct Options {
  Command Cmd = Command::Record;
  model::TakeSettings Take;
  // Record system-exclusive and system messages too.
  bool SysEx = false;
  // The values of every --ports, in order and not yet split; empty: every
  // present port.
  std::vector<std::string> Ports;
  // Recording time, count-in excluded; none: until a signal.
  std::optional<std::chrono::nanoseconds> Duration;
  // Added to the reported latencies (--latency-offset; none: the offset kept
  // in the settings), or no compensation at all (--no-latency-compensation).
  std::optional<double> LatencyOffsetMs;
  bool LatencyCompensation = true;
  // Empty only for the listing of Recover, and for Always.
  std::string Output;
  // Always: the folder of the performances' files, and the silence (no
  // channel message) that ends a performance.
  std::string Folder;
  std::chrono::nanoseconds Gap = std::chrono::seconds(30);

  friend bool operator==(const Options&, const Options&) = default;
};

// What the command line asks for: options to run with, or else the texts to
// print and the exit status (help, version, a bad argument).
struct Parsed {
  std::optional<Options> Run;
  std::string Stdout;
  std::string Stderr;
  int ExitStatus = kExitOK;
};

// args excludes the program name. "--opt value" and "--opt=value" are both
// accepted; "--" ends the options. --help and --version win over everything
// else on the line.
Parsed ParseCommandLine(std::span<const std::string> args);

// The full help text, ending in a newline.
std::string HelpText();
// "veltro-rec 1.0.0"
std::string VersionText();

// The tempo as the settings dialog takes it, clamped to 20..400: a decimal
// number with optional sign, fraction and exponent, or an infinity. NaN and
// anything else (spaces, commas, hexadecimal) is an error.
Result<double> ParseBPM(std::string_view text);

struct TimeSignature {
  int64_t Num = 4;
  int64_t Denom = 4;
  friend bool operator==(const TimeSignature&, const TimeSignature&) = default;
};
// "N/D": N from 1 to 32, D a power of two from 1 to 64.
Result<TimeSignature> ParseTimeSig(std::string_view text);

// Milliseconds as a decimal number, clamped to -500..500 like the settings.
Result<double> ParseLatencyOffset(std::string_view text);

// Seconds as a decimal number greater than 0, at most ten years.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Seconds as a decimal number from 0.1 to one day.
Result<std::chrono::nanoseconds> ParseGap(std::string_view text);

// The ports a take records from, given the --ports values and the ports
// present now. Without values: every present port. A value that is exactly
// a present port's name is that port, so a name holding a comma needs no
// escaping; any other value is split at commas and each piece must be a
// present port's exact name. The result keeps the given order.
Result<std::vector<std::string>> ResolvePorts(const std::vector<std::string>& values,
                                              const std::vector<std::string>& present);

}  // namespace veltro::cli
