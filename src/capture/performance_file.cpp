#include "capture/performance_file.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/errno_text.hpp"
#include "core/quote.hpp"

namespace veltro::capture {

std::string PerformanceFileName(std::chrono::system_clock::time_point start, int n) {
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "veltro-%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string name = buf;
  if (n > 1) {
    // '_' sorts after the '.' of the plain name, and the fixed width keeps
    // _0010 after _0009.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%04d", n);
    name += suffix;
  }
  return name + ".mid";
}

Result<std::filesystem::path> ClaimPerformanceFile(const std::filesystem::path& dir,
                                                   std::chrono::system_clock::time_point start) {
  // Far more than performances can begin in one second; only a folder
  // filled by something else gets this far.
  constexpr int kMaxTries = 9999;
  for (int n = 1; n <= kMaxTries; ++n) {
    const std::filesystem::path path = dir / PerformanceFileName(start, n);
    errno = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "wx")) {
      std::fclose(f);
      return path;
    }
    if (errno != EEXIST) return Fail("create " + QuotePath(path.string()) + ": " + ErrnoText(errno));
  }
  return Fail("create a file in " + QuotePath(dir.string()) + ": every name for this second is taken");
}

}  // namespace veltro::capture
