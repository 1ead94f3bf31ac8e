#pragma once

#include <cstddef>
#include <string_view>

// The program's own writes to its standard streams: unbuffered, so that lines
// and the status line interleave as they happen.
namespace veltro::cli {

// Writes all of text to fd, retrying after a signal; gives up silently on an
// error (a closed terminal has nobody left to tell).
void WriteAll(int fd, std::string_view text);

// Writes text to standard output; a failure (a full disk, a pipe whose
// reader has gone) is an error: false, after a line on standard error that
// names what could not be written.
bool PrintOut(std::string_view text, std::string_view what);

// An error line of the program, with no time prefix: it is the last word of
// a run, read by a person or a script.
void FailLine(std::string_view text);

// Columns of the terminal on standard error; 80 when it has none.
std::size_t TerminalWidth();

}  // namespace veltro::cli
