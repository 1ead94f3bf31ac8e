#include "midi/smf/destinations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <system_error>

#include "core/errno_text.hpp"
#include "core/quote.hpp"

namespace midi::smf {
namespace {

using veltro::ErrnoText;

struct TempFile {
  int fd;
  std::string path;
};

// A new file beside path, hidden, with a name no other writer can have taken
// (O_EXCL). Created with 0666 so the umask decides the final permissions.
// On failure errno holds the reason.
std::optional<TempFile> createTemp(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  // Keeps the temporary name within NAME_MAX for long file names.
  const std::string base = path.substr(dir.size()).substr(0, 200);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    std::string tmp = dir + "." + base + suffix;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{fd, std::move(tmp)};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// A path that exists but could not be opened for writing (a directory, a
// read-only file) is not replaced: 0, or the errno value that says why.
int unreplaceable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Makes the rename itself durable; a failure here cannot lose the file any
// more, so it is not reported.
void syncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

WriteResult FileDestination::Write(std::span<const uint8_t> bytes) {
  int64_t written = 0;
  while (static_cast<std::size_t>(written) < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The reason is the root, for callers that name the file themselves.
      return {written, veltro::Fail(veltro::Error::WithContext("write " + name_ + ": ", veltro::Error(ErrnoText(errno))))};
    }
    if (n == 0) break;  // reported as a short write
    written += n;
  }
  return {written, veltro::Ok()};
}

veltro::Status SMF::WriteFile(const std::string& path) {
  // One sentence whatever failed: the path and the innermost reason, which
  // for the system's failures is its own text.
  const auto cannotWrite = [&](veltro::Error reason) {
    return veltro::Fail(veltro::Error::WithContext("cannot write " + veltro::QuotePath(path) + ": ", std::move(reason)));
  };
  if (const int err = unreplaceable(path); err != 0) return cannotWrite(veltro::Error(ErrnoText(err)));
  std::optional<TempFile> tmp = createTemp(path);
  if (!tmp) return cannotWrite(veltro::Error(ErrnoText(errno)));

  FileDestination destination(tmp->fd, path);
  veltro::Status st = WriteTo(destination).Err;
  // A take counts as saved only once its bytes are on the disk.
  if (st && ::fsync(tmp->fd) != 0) st = veltro::Fail(ErrnoText(errno));
  ::close(tmp->fd);
  if (!st) {
    ::unlink(tmp->path.c_str());
    return cannotWrite(st.error().Root());
  }
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->path.c_str());
    return cannotWrite(veltro::Error(ErrnoText(err)));
  }
  syncFolderOf(path);
  return veltro::Ok();
}

}  // namespace midi::smf
