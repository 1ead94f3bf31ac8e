#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

// Where a take goes: the output file checked before the take, and the files
// that keep it when the output cannot be written at the end.
namespace veltro::cli {

// Whether a file can be saved at path, checked without touching it: not a
// folder nor anything else that is not a regular file, not a file we may not
// replace, a name the system can create, and its folder lets us create a
// file (a probe file with a fresh name is created there and removed again).
Status CheckOutputWritable(const std::string& path);

// Where a take goes when its output cannot be written, in order of
// preference: beside the output, then in tempDir. The name is the output's,
// without a .mid/.midi extension, plus ".recovered-YYYYmmdd-HHMMSS.mid" of
// the given local time: take.mid -> take.recovered-20240131-235959.mid. An
// output name too long to be safe gives "take" instead, so a fallback is
// never refused for its name.
std::vector<std::string> FallbackPaths(const std::string& output, const std::tm& localTime, const std::string& tempDir);

// Writes a take to one path.
using WriteFunc = std::function<Status(const std::string& path)>;

struct SaveOutcome {
  // Where the take was written; empty when nowhere.
  std::string Path;
  // The output's write error, when the take had to go elsewhere (or nowhere).
  std::optional<Error> OutputError;
  // Each fallback's write error, for those that were tried and failed.
  std::vector<Error> FallbackErrors;
};

// Writes to output; when that fails, to the first fallback that takes it.
// A fallback that already exists is passed over rather than replaced.
SaveOutcome SaveTake(const std::string& output, const std::vector<std::string>& fallbacks, const WriteFunc& write);

}  // namespace veltro::cli
