#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace veltro::capture {

// "veltro-YYYYMMDD-HHMMSS.mid" from the local time of start, so a folder's
// names sort in the order the performances began; n > 1 (up to 9999) adds
// "_000n" before the extension, for a second performance begun within the
// same second (a short gap, a clock step back, or a second recorder on the
// folder), which sorts after the first.
std::string PerformanceFileName(std::chrono::system_clock::time_point start, int n = 1);

// The hidden name a performance is written under in its folder before it
// takes its own: ".veltro-rec.<pid>.<key>.tmp". The key names the
// performance's journal (its file name), so that a run finding the file
// left by a kill knows which journal it belongs to.
std::string PerformanceTempName(long pid, std::string_view key);

// Writes a new performance file into dir so that no name in dir ever shows
// less than the whole content: fill writes into dir/tempName, which is
// forced to the disk and then linked under the first of start's names that
// is free (the plain name, then _0002, _0003, ...). The link is exclusive, so
// nothing already there is replaced, not even by a second recorder on the
// folder. The temporary name stays as a second name of the file until the
// caller removes it (RemovePerformanceTemp), once the performance's journal
// is gone: a kill in between leaves the mark that the performance reached
// its file. Where the file system has no hard links the file is renamed
// instead (still never replacing), and that mark is lost. On a failure
// nothing is left in dir. Returns the file's path.
Result<std::filesystem::path> WritePerformanceFile(const std::filesystem::path& dir,
                                                   std::chrono::system_clock::time_point start,
                                                   const std::string& tempName,
                                                   const std::function<Status(int fd)>& fill);

// Removes the temporary name and makes that durable; an absent one is fine.
void RemovePerformanceTemp(const std::filesystem::path& dir, const std::string& tempName);

// A temporary performance file of an earlier run, found in its folder.
struct LeftoverTemp {
  std::filesystem::path Path;
  // The journal key it was written under.
  std::string Key;
  // Where its content already is under a performance's name; empty when it
  // never got one (the write was cut short; its journal still holds it).
  std::filesystem::path WrittenAs;
  // Earlier versions claimed the name with an empty file before writing the
  // content beside it: that empty file, which goes with the temporary one.
  std::filesystem::path EmptyClaim;
};

// The temporary performance files in dir left by runs that ended (their
// process is gone), for the caller to finish: one with WrittenAs only waits
// for its journal to go, one without is removed. The caller calls this
// before it writes anything itself.
std::vector<LeftoverTemp> FindLeftoverTemps(const std::filesystem::path& dir);

}  // namespace veltro::capture
