#include "capture/performance_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/durable_file.hpp"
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

namespace {

constexpr std::string_view kTempPrefix = ".veltro-rec.";
constexpr std::string_view kTempSuffix = ".tmp";
// Far more than performances can begin in one second; only a folder filled
// by something else gets this far.
constexpr int kMaxNames = 9999;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// No hard links here (FAT, some network file systems).
bool noLinks(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK; }

// Gives temp the name target unless target exists; errno EEXIST when it does.
bool renameNoReplace(const std::string& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Not even that: check, then rename; only a second writer in between loses.
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(temp.c_str(), target.c_str()) == 0;
}

bool processAlive(long pid) {
  if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// "veltro-YYYYMMDD-HHMMSS" with an optional "_NNNN", then ".mid".
bool isPerformanceName(std::string_view n) {
  if (!startsWith(n, "veltro-") || !endsWith(n, ".mid")) return false;
  const std::string_view stamp = n.substr(7, n.size() - 11);
  if (stamp.size() != 15 && stamp.size() != 20) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const char c = stamp[i];
    const bool want = i == 8 ? c == '-' : i == 15 ? c == '_' : (c >= '0' && c <= '9');
    if (!want) return false;
  }
  return true;
}

}  // namespace

std::string PerformanceTempName(long pid, std::string_view key) {
  return std::string(kTempPrefix) + std::to_string(pid) + "." + std::string(key) + std::string(kTempSuffix);
}

Result<std::filesystem::path> WritePerformanceFile(const std::filesystem::path& dir,
                                                   std::chrono::system_clock::time_point start,
                                                   const std::string& tempName,
                                                   const std::function<Status(int fd)>& fill) {
  const std::string temp = (dir / tempName).string();
  // The temporary name is ours to know: errors give the system's reason,
  // and the final name where that one failed.
  const auto failed = [&](int err) {
    ::unlink(temp.c_str());
    return Fail(ErrnoText(err));
  };
  // A name of ours left from a run with the same process number: its content,
  // if linked, stays under its other name.
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(ErrnoText(errno));
  if (auto st = fill(fd); !st) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(st.error());
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  if (::close(fd) != 0) return failed(errno);

  bool linking = true;
  for (int n = 1; n <= kMaxNames; ++n) {
    const std::filesystem::path path = dir / PerformanceFileName(start, n);
    if (linking && ::link(temp.c_str(), path.c_str()) == 0) {
      SyncFolder(dir);
      return path;
    }
    if (linking && noLinks(errno)) {
      linking = false;
      --n;
      continue;
    }
    if (!linking && renameNoReplace(temp, path.string())) {
      SyncFolder(dir);
      return path;
    }
    if (errno != EEXIST) {
      const int err = errno;
      ::unlink(temp.c_str());
      return Fail("create " + QuotePath(path.string()) + ": " + ErrnoText(err));
    }
  }
  ::unlink(temp.c_str());
  return Fail("create a file in " + QuotePath(dir.string()) + ": every name for this second is taken");
}

void RemovePerformanceTemp(const std::filesystem::path& dir, const std::string& tempName) {
  if (::unlink((dir / tempName).c_str()) == 0) SyncFolder(dir);
}

std::vector<LeftoverTemp> FindLeftoverTemps(const std::filesystem::path& dir) {
  std::vector<LeftoverTemp> out;
  std::error_code ec;
  // Inode to name of every performance file, to tell where a linked
  // temporary file's content is.
  std::vector<std::pair<ino_t, std::filesystem::path>> named;
  std::vector<std::filesystem::path> temps;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (isPerformanceName(name)) {
      named.emplace_back(st.st_ino, e.path());
    } else if (startsWith(name, ".") && endsWith(name, kTempSuffix)) {
      temps.push_back(e.path());
    }
  }
  for (const std::filesystem::path& t : temps) {
    const std::string name = t.filename().string();
    struct stat st{};
    if (::lstat(t.c_str(), &st) != 0) continue;
    LeftoverTemp l{.Path = t, .Key = {}, .WrittenAs = {}, .EmptyClaim = {}};
    if (startsWith(name, kTempPrefix)) {
      std::string_view rest = std::string_view(name).substr(kTempPrefix.size());
      rest.remove_suffix(kTempSuffix.size());
      const std::size_t dot = rest.find('.');
      if (dot == std::string_view::npos || dot == 0) continue;
      char* end = nullptr;
      const std::string pidText(rest.substr(0, dot));
      const long pid = std::strtol(pidText.c_str(), &end, 10);
      if (*end != '\0' || processAlive(pid)) continue;
      l.Key = std::string(rest.substr(dot + 1));
      if (st.st_nlink > 1) {
        for (const auto& [ino, path] : named) {
          if (ino == st.st_ino) l.WrittenAs = path;
        }
      }
      out.push_back(std::move(l));
      continue;
    }
    // ".veltro-….mid.XXXXXXXX.tmp" beside an empty "veltro-….mid": an
    // earlier version's write, cut short between claiming the name and
    // renaming the content over it.
    const std::string_view inner = std::string_view(name).substr(1, name.size() - 1 - kTempSuffix.size());
    if (inner.size() < 9 || inner[inner.size() - 9] != '.') continue;
    const std::string target(inner.substr(0, inner.size() - 9));
    struct stat claimed{};
    if (!isPerformanceName(target) || ::lstat((dir / target).c_str(), &claimed) != 0 || !S_ISREG(claimed.st_mode) ||
        claimed.st_size != 0) {
      continue;
    }
    l.EmptyClaim = dir / target;
    out.push_back(std::move(l));
  }
  std::ranges::sort(out, {}, &LeftoverTemp::Path);
  return out;
}

}  // namespace veltro::capture
