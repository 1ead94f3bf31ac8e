// Where the settings live and how state.json is read and replaced.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/errno_text.hpp"
#include "model/state.hpp"

namespace veltro::model {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFileName = "state.json";

// An unset variable reads as empty, which every caller treats as absent.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<fs::path> configDir() {
#if defined(_WIN32)
  const wchar_t* v = _wgetenv(L"AppData");
  if (!v || !*v) return Fail("%AppData% is not defined");
  return fs::path(v);
#elif defined(__APPLE__)
  const std::string home = envValue("HOME");
  if (home.empty()) return Fail("$HOME is not defined");
  return fs::path(home) / "Library" / "Application Support";
#else
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  const std::string xdg = envValue("XDG_CONFIG_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const std::string home = envValue("HOME");
  if (home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return fs::path(home) / ".config";
#endif
}

// The settings file's bytes; nullopt when there is no file. Only a regular
// file of at most MaxStateFileBytes is read: a FIFO would block start-up and
// a device such as /dev/zero would never end. The checks are made on the
// opened file, so a file swapped in between cannot slip past them.
Result<std::optional<std::string>> readStateFile(const fs::path& path) {
  const std::string name = path.string();
  std::string content;
#ifdef _WIN32
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (!fs::exists(st)) return std::optional<std::string>();
  if (!fs::is_regular_file(st)) return Fail(name + " is not a regular file");
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return Fail("open " + name + ": " + ErrnoText(errno));
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && content.size() <= static_cast<size_t>(MaxStateFileBytes)) content.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Fail("read " + name + ": " + ErrnoText(errno));
#else
  // Non-blocking, so that opening a FIFO returns at once instead of waiting
  // for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail("open " + name + ": " + ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail("stat " + name + ": " + ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(name + " is not a regular file");
  }
  // One byte more than allowed is read, so a file that grew since fstat is
  // still caught.
  char buf[4096];
  while (content.size() <= static_cast<size_t>(MaxStateFileBytes)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail("read " + name + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
#endif
  if (content.size() > static_cast<size_t>(MaxStateFileBytes)) {
    return Fail(name + " is larger than " + std::to_string(MaxStateFileBytes / 1024) + " KiB");
  }
  return std::optional<std::string>(std::move(content));
}

// A name for the temporary file that no other save of ours uses at the same
// moment; O_EXCL settles the rare collision by a retry.
fs::path tempPath(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".tmp-%lx-%x", static_cast<unsigned long>(now), counter.fetch_add(1));
  fs::path tmp = target;
  tmp += suffix;
  return tmp;
}

#ifdef _WIN32

Status mkdirAll(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir.string() + ": " + ec.message());
  return Ok();
}

Status replaceFile(const fs::path& target, std::string_view data) {
  const fs::path tmp = tempPath(target);
  FILE* f = _wfopen(tmp.c_str(), L"wbx");
  if (!f) return Fail("open " + target.string() + ": " + ErrnoText(errno));
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fflush(f) == 0 &&
                       _commit(_fileno(f)) == 0;
  const int err = errno;
  const bool closed = std::fclose(f) == 0;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(tmp, ec);
    return Fail("write " + target.string() + ": " + ErrnoText(err));
  }
  fs::rename(tmp, target, ec);  // MoveFileEx with MOVEFILE_REPLACE_EXISTING
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Fail("rename " + tmp.string() + " " + target.string() + ": " + ec.message());
  }
  return Ok();
}

#else

// Creates dir and its missing parents with 0755; an existing folder is fine.
Status mkdirAll(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + dir.string() + ": " + ErrnoText(ENOTDIR));
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto s = mkdirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + dir.string() + ": " + ErrnoText(err));
  }
  return Ok();
}

// Writes data to a temporary file beside target, flushes it to the disk and
// renames it over target, so target holds either its old or its new bytes at
// every moment. A failure removes the temporary file.
Status replaceFile(fs::path target, std::string_view data) {
  // A symlinked state.json (a managed dotfile) stays a link: the file it
  // points to is replaced.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    if (fs::path real = fs::weakly_canonical(target, ec); !ec) target = std::move(real);
  }
  const std::string name = target.string();
  struct stat old {};
  const bool keepMode = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = tempPath(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail("open " + name + ": " + ErrnoText(errno));

  auto abandon = [&](const char* op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::string(op) + " " + name + ": " + ErrnoText(err));
  };
  // Someone who narrowed the file's permissions keeps them.
  if (keepMode) (void)::fchmod(fd, old.st_mode & 07777);
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("sync", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail("rename " + tmp.string() + " " + name + ": " + ErrnoText(err));
  }
  // Makes the rename itself durable; the new file is complete either way.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

#endif

}  // namespace

Result<fs::path> appDir() {
  auto dir = configDir();
  if (!dir) return Fail(dir.error());
  return (*dir / "Veltro").lexically_normal();
}

AppState LoadState() { return LoadStateReporting().State; }

LoadedState LoadStateReporting() {
  const auto dir = appDir();
  if (!dir) return {NewAppState(), std::nullopt};
  const fs::path path = *dir / kFileName;
  const auto content = readStateFile(path);
  if (!content) return {NewAppState(), content.error()};
  if (!*content) return {NewAppState(), std::nullopt};
  auto state = DecodeState(**content);
  if (!state) return {NewAppState(), Error::WithContext("read " + path.string() + ": ", state.error())};
  return {std::move(*state), std::nullopt};
}

Status SaveState(const AppState& state) {
  const auto dir = appDir();
  if (!dir) return Fail(dir.error());
  if (auto made = mkdirAll(*dir); !made) return made;
  const auto content = EncodeState(state);
  if (!content) return Fail(content.error());
  return replaceFile(*dir / kFileName, *content);
}

}  // namespace veltro::model
