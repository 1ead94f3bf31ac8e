#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace veltro::capture {

// "veltro-YYYYMMDD-HHMMSS.mid" from the local time of start, so a folder's
// names sort in the order the performances began; n > 1 (up to 9999) adds
// "_000n" before the extension, for a second performance begun within the
// same second (a short gap, a clock step back, or a second recorder on the
// folder), which sorts after the first.
std::string PerformanceFileName(std::chrono::system_clock::time_point start, int n = 1);

// Creates an empty file under the first of start's names that is free in dir
// (the plain name, then _0002, _0003, ...) and returns its path; the caller writes
// the performance over it. The creation is exclusive, so nothing already
// there is overwritten, not even by a second recorder on the same folder.
Result<std::filesystem::path> ClaimPerformanceFile(const std::filesystem::path& dir,
                                                   std::chrono::system_clock::time_point start);

}  // namespace veltro::capture
