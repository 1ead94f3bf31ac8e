/*
 * Formats log lines with a local-time prefix and writes them straight to standard error, looping
 * over partial writes.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace veltro {

std::string LogPrefix(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void LogLine(std::string_view text) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line.append(text);
  // A line feed is added only when the text lacks one, so no line ends doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    // An error or a zero-byte write drops the rest of the line.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void LogFatal(std::string_view text) {
  LogLine(text);
  std::exit(1);
}

}  // namespace veltro
