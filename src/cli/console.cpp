/*
 * Unbuffered writes to the standard streams. WriteAll loops raw write calls until all of the text
 * is out and drops errors. PrintOut goes through a different writer that reports a failure, so a
 * failed write to standard output becomes a FailLine on standard error. TerminalWidth asks the
 * terminal on standard error for its size.
 */
#include "cli/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/args.hpp"
#include "core/durable_file.hpp"

namespace veltro::cli {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A write that a signal interrupted before it wrote anything is retried; a zero or failed
    // write ends the loop instead, so it can never spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool PrintOut(std::string_view text, std::string_view what) {
  // This is veltro::WriteAll, which returns a status, not the silent one above, so the failure can
  // be named.
  if (auto st = veltro::WriteAll(STDOUT_FILENO, text); !st) {
    FailLine("cannot write " + std::string(what) + " to standard output: " + st.error().Text());
    return false;
  }
  return true;
}

void FailLine(std::string_view text) {
  WriteAll(STDERR_FILENO, std::string(kProgram) + ": " + std::string(text) + "\n");
}

std::size_t TerminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace veltro::cli
