#include "core/durable_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include "core/errno_text.hpp"
#include "core/quote.hpp"

namespace veltro {
namespace fs = std::filesystem;
namespace {

// Links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;
// The temporary name is "." + at most this much of the target's name +
// ".xxxxxxxx.tmp", so it fits NAME_MAX however long the target's name is.
constexpr std::size_t kTempBaseMax = 100;
constexpr std::size_t kTempExtra = 14;

std::unexpected<Error> cannotWrite(const std::string& path, const std::string& why) {
  return Fail("cannot write " + QuotePath(path) + ": " + why);
}

// "dir/" for "dir/name", "" for a bare name, "/" for "/name".
std::string folderPrefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string folderOf(const std::string& path) {
  const std::string prefix = folderPrefix(path);
  if (prefix.empty()) return ".";
  return prefix.size() == 1 ? prefix : prefix.substr(0, prefix.size() - 1);
}

// The path with every symlink at its end followed: where the file is (or is
// to be) written. A dangling link gives the path it points to. errno ELOOP
// when the links go round.
std::optional<std::string> followLinks(std::string path) {
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) return path;
    target.resize(static_cast<std::size_t>(n));
    path = target.front() == '/' ? target : folderPrefix(path) + target;
  }
  errno = ELOOP;
  return std::nullopt;
}

long limitOf(const std::string& folder, int name, long fallback) {
  const long v = ::pathconf(folder.c_str(), name);
  return v > 0 ? v : fallback;
}

// ENAMETOOLONG when the system cannot create target, or our temporary file
// beside it; 0 when it can as far as the names go.
int nameError(const std::string& target) {
  const std::string folder = folderOf(target);
  const std::size_t nameMax = static_cast<std::size_t>(limitOf(folder, _PC_NAME_MAX, NAME_MAX));
  const std::size_t pathMax = static_cast<std::size_t>(limitOf(folder, _PC_PATH_MAX, PATH_MAX));
  const std::size_t name = target.size() - folderPrefix(target).size();
  if (name > nameMax) return ENAMETOOLONG;
  // PATH_MAX counts the terminating NUL.
  if (target.size() + kTempExtra >= pathMax) return ENAMETOOLONG;
  return 0;
}

struct Target {
  std::string path;  // after the links
  bool exists = false;
  struct stat old{};
};

// Where path is written, refused when it is not something we may replace.
Result<Target> inspect(const std::string& path) {
  Target t;
  auto followed = followLinks(path);
  if (!followed) return cannotWrite(path, ErrnoText(errno));
  t.path = std::move(*followed);
  if (::lstat(t.path.c_str(), &t.old) == 0) {
    t.exists = true;
    if (!S_ISREG(t.old.st_mode)) return cannotWrite(path, "it is not a regular file");
    if (::faccessat(AT_FDCWD, t.path.c_str(), W_OK, AT_EACCESS) != 0) return cannotWrite(path, ErrnoText(errno));
  }
  return t;
}

// Why no file could be created beside target. The kernel's own file systems
// (/proc) answer ENOENT for a folder that is there: that names the wrong
// cause.
std::string createError(const std::string& target, int err) {
  struct stat st{};
  const std::string folder = folderOf(target);
  if (err == ENOENT && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return "no file can be created in the folder " + QuotePath(folder);
  }
  return ErrnoText(err);
}

struct TempFile {
  int fd = -1;
  std::string path;
};

// A new file beside target, hidden, with a name no other writer can have
// taken (O_EXCL). Created 0666 so the umask decides a new file's permissions.
std::optional<TempFile> createTemp(const std::string& target) {
  const std::string dir = folderPrefix(target);
  const std::string base = target.substr(dir.size()).substr(0, kTempBaseMax);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    std::string tmp = dir + "." + base + suffix;
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{fd, std::move(tmp)};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Copies the temporary file's content over the hard-linked target, which
// keeps its inode and so every other name of it.
Status writeInPlace(const std::string& path, const Target& target, int tempFd) {
  const int out = ::open(target.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (out < 0) return cannotWrite(path, ErrnoText(errno));
  struct stat st{};
  Status result = Ok();
  if (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != target.old.st_ino) {
    result = cannotWrite(path, "it changed while being saved");
  }
  off_t size = 0;
  if (result && ::lseek(tempFd, 0, SEEK_SET) != 0) result = cannotWrite(path, ErrnoText(errno));
  char buf[1 << 16];
  while (result) {
    const ssize_t n = ::read(tempFd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = cannotWrite(path, ErrnoText(errno));
      break;
    }
    if (auto w = WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n))); !w) {
      result = cannotWrite(path, w.error().Text());
    }
    size += n;
  }
  if (result && ::ftruncate(out, size) != 0) result = cannotWrite(path, ErrnoText(errno));
  if (result && ::fsync(out) != 0) result = cannotWrite(path, ErrnoText(errno));
  if (::close(out) != 0 && result) result = cannotWrite(path, ErrnoText(errno));
  return result;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Status WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    if (n == 0) return Fail(ErrnoText(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status WriteAll(int fd, std::string_view bytes) {
  return WriteAll(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Status CheckReplaceable(const std::string& path) {
  auto target = inspect(path);
  if (!target) return Fail(target.error());
  // "dir/." also fails when dir is a file, as creating in it would.
  const std::string folder = folderPrefix(target->path) + ".";
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return cannotWrite(path, ErrnoText(errno));
  if (const int err = nameError(target->path); err != 0) return cannotWrite(path, ErrnoText(err));
  return Ok();
}

Status ReplaceFile(const std::string& path, const FillFunc& fill) {
  auto target = inspect(path);
  if (!target) return Fail(target.error());
  std::optional<TempFile> tmp = createTemp(target->path);
  if (!tmp) return cannotWrite(path, createError(target->path, errno));

  const auto abandon = [&](Error e) {
    if (tmp->fd >= 0) ::close(tmp->fd);
    ::unlink(tmp->path.c_str());
    return Fail(std::move(e));
  };
  if (target->exists) {
    // Owner first: a change of owner clears the set-id bits the mode restores.
    (void)::fchown(tmp->fd, target->old.st_uid, target->old.st_gid);
    if (::fchmod(tmp->fd, target->old.st_mode & 07777) != 0) {
      return abandon(cannotWrite(path, ErrnoText(errno)).error());
    }
  }
  if (auto filled = fill(tmp->fd); !filled) return abandon(std::move(filled.error()));
  if (::fsync(tmp->fd) != 0) return abandon(cannotWrite(path, ErrnoText(errno)).error());

  if (target->exists && target->old.st_nlink > 1) {
    auto st = writeInPlace(path, *target, tmp->fd);
    ::close(tmp->fd);
    if (!st) {
      // The target may be half written now: the full content stays here.
      return Fail(st.error().Text() + "; the new content is in " + QuotePath(tmp->path));
    }
    ::unlink(tmp->path.c_str());
    return Ok();
  }

  const int closed = ::close(tmp->fd);
  tmp->fd = -1;
  if (closed != 0) return abandon(cannotWrite(path, ErrnoText(errno)).error());
  if (::rename(tmp->path.c_str(), target->path.c_str()) != 0) {
    return abandon(cannotWrite(path, ErrnoText(errno)).error());
  }
  SyncFolder(folderOf(target->path));
  return Ok();
}

Status ReplaceFile(const std::string& path, std::string_view content) {
  return ReplaceFile(path, [content](int fd) { return WriteAll(fd, content); });
}

Status MakeFolders(const fs::path& dir, mode_t mode, FolderMode how) {
  const auto failed = [&](const fs::path& folder, int err) {
    return Fail(Error::Wrap("mkdir " + folder.string() + ": " + ErrnoText(err), Error(ErrnoText(err))));
  };
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Ok() : failed(dir, ENOTDIR);
  // ENOTDIR: some parent is not a folder, which the parent's turn names.
  if (errno != ENOENT && errno != ENOTDIR) return failed(dir, errno);
  if (const fs::path parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto made = MakeFolders(parent, mode, how); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();  // made by someone else meanwhile
    return failed(dir, err);
  }
  if (how == FolderMode::kExact) (void)::chmod(dir.c_str(), mode);  // the umask may have taken bits away
  return Ok();
}

void SyncFolder(const fs::path& dir) {
  const fs::path folder = dir.empty() ? fs::path(".") : dir;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<fs::path> UserFolderPath(UserFolder which) {
#if defined(__APPLE__)
  (void)which;
  const std::string home = envValue("HOME");
  if (home.empty()) return Fail("$HOME is not defined");
  return fs::path(home) / "Library" / "Application Support";
#else
  const bool config = which == UserFolder::kConfig;
  const char* variable = config ? "XDG_CONFIG_HOME" : "XDG_STATE_HOME";
  const std::string xdg = envValue(variable);
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const std::string home = envValue("HOME");
  if (home.empty()) return Fail(std::string("neither $") + variable + " nor $HOME are defined");
  return config ? fs::path(home) / ".config" : fs::path(home) / ".local" / "state";
#endif
}

}  // namespace veltro
