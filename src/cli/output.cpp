#include "cli/output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/durable_file.hpp"
#include "core/errno_text.hpp"
#include "core/quote.hpp"

namespace veltro::cli {
namespace {

// Longer output names give way to "take" in fallback names, which so stay
// far below any system's NAME_MAX.
constexpr std::size_t kMaxFallbackStem = 100;

Error cannotWrite(const std::string& path, const std::string& why) {
  return Error("cannot write " + QuotePath(path) + ": " + why);
}

// "dir/" for "dir/name", "" for a bare name, "/" for "/name".
std::string folderPrefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

bool endsWithIgnoreCase(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Status CheckOutputWritable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(cannotWrite(path, "it is a folder"));
  } else if (!path.empty() && path.back() == '/') {
    return Fail(cannotWrite(path, "it names a folder"));
  }
  // The save's own refusals (not a regular file, a file we may not write, a
  // name the system cannot create), made before the take rather than after.
  if (auto st = CheckReplaceable(path); !st) return st;

  const std::string folder = folderPrefix(path);
  std::string probe = (folder.empty() ? "./" : folder) + ".veltro-rec-probe-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return Fail(cannotWrite(path, ErrnoText(errno)));
  ::close(fd);
  ::unlink(probe.c_str());
  return Ok();
}

std::vector<std::string> FallbackPaths(const std::string& output, const std::tm& localTime,
                                       const std::string& tempDir) {
  const std::string folder = folderPrefix(output);
  std::string stem = output.substr(folder.size());
  if (endsWithIgnoreCase(stem, ".midi")) {
    stem.resize(stem.size() - 5);
  } else if (endsWithIgnoreCase(stem, ".mid")) {
    stem.resize(stem.size() - 4);
  }
  // A long name may be the very reason the output failed: the fallback must
  // not fail the same way.
  if (stem.empty() || stem.size() > kMaxFallbackStem) stem = "take";
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &localTime);
  const std::string name = stem + ".recovered-" + stamp + ".mid";

  std::string temp = tempDir.empty() ? "/tmp" : tempDir;
  if (temp.back() != '/') temp += '/';
  std::vector<std::string> paths;
  if ((folder + name).size() < PATH_MAX) paths.push_back(folder + name);
  if (paths.empty() || temp + name != paths.front()) paths.push_back(temp + name);
  return paths;
}

SaveOutcome SaveTake(const std::string& output, const std::vector<std::string>& fallbacks, const WriteFunc& write) {
  SaveOutcome outcome;
  auto st = write(output);
  if (st) {
    outcome.Path = output;
    return outcome;
  }
  outcome.OutputError = st.error();
  for (const std::string& path : fallbacks) {
    if (exists(path)) continue;
    auto fb = write(path);
    if (fb) {
      outcome.Path = path;
      return outcome;
    }
    outcome.FallbackErrors.push_back(fb.error());
  }
  return outcome;
}

}  // namespace veltro::cli
