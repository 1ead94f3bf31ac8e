#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace veltro {

// "2026/12/16 13:04:05 " for the given instant, in local time.
std::string LogPrefix(std::chrono::system_clock::time_point when);

// Writes one diagnostic line to standard error: the local-time prefix, the
// text and a line feed, in a single write so lines of threads do not mix.
void LogLine(std::string_view text);

// LogLine, then ends the process with exit status 1.
[[noreturn]] void LogFatal(std::string_view text);

}  // namespace veltro
