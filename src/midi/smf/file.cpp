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
// read-only file) is not replaced.
bool replaceable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  return !S_ISDIR(st.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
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
      return {written, veltro::Fail("write " + name_ + ": " + ErrnoText(errno))};
    }
    if (n == 0) break;  // reported as a short write
    written += n;
  }
  return {written, veltro::Ok()};
}

veltro::Status SMF::WriteFile(const std::string& path) {
  const auto cannotCreate = [&] {
    return veltro::Fail("writing midi file failed: could not create file " + veltro::QuotePath(path));
  };
  if (!replaceable(path)) return cannotCreate();
  std::optional<TempFile> tmp = createTemp(path);
  if (!tmp) return cannotCreate();

  FileDestination destination(tmp->fd, path);
  veltro::Status st = WriteTo(destination).Err;
  // A take counts as saved only once its bytes are on the disk.
  if (st && ::fsync(tmp->fd) != 0) st = veltro::Fail("sync " + path + ": " + ErrnoText(errno));
  ::close(tmp->fd);
  if (!st) {
    ::unlink(tmp->path.c_str());
    return veltro::Fail(veltro::Error::WithContext(
        "writing to midi file " + veltro::QuotePath(path) + " failed: ", std::move(st.error())));
  }
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    ::unlink(tmp->path.c_str());
    return cannotCreate();
  }
  syncFolderOf(path);
  return veltro::Ok();
}

}  // namespace midi::smf
