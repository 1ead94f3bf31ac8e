/*
 * Runs the journal's on-disk protocol on POSIX. A writer creates the file under a hidden temporary
 * name with O_EXCL, takes an exclusive non-blocking flock on it, and keeps the descriptor in an
 * OwnedFile. Publish renames that file into place; closing it before then unlinks the temporary.
 * Readers and removers open the real name and probe the same lock without waiting: a held lock
 * means a live writer, so DecodeUnlocked gives nullopt and RemoveUnlocked refuses. Decoding
 * streams through FdSource into format::Decode, and a read error becomes the call's failure.
 */
#include "journal/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <utility>

#include "core/durable_file.hpp"
#include "core/errno_text.hpp"
#include "core/quote.hpp"

namespace veltro::journal {
namespace fs = std::filesystem;
namespace {

// Owner-only modes. The mode given to open is reduced by the umask, so CreateLocked applies the
// file mode again with fchmod.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// what starts the message, so a failed remove reads "remove take journal <path>: <cause>".
Result<int> openForReading(const fs::path& path, const char* what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(std::string(what) + " take journal " + QuotePath(path.string()) + ": " + ErrnoText(errno));
  return fd;
}

// True when another open file holds the lock.
bool lockedElsewhere(int fd, int how) {
  // A call interrupted by a signal is retried. Any failure other than EWOULDBLOCK counts as not
  // locked elsewhere. When the call succeeds, the lock stays on fd until fd is closed.
  while (::flock(fd, how | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK;
  }
  return false;
}

// A journal file read front to back; a read error ends it like the file's
// end and is kept for the caller.
class FdSource final : public format::Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // A zero return ends the decode. It means either end of file or, when Error() is nonzero
  // afterwards, a failed read.
  size_t Read(std::span<uint8_t> into) override {
    for (;;) {
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      error_ = errno;
      return 0;
    }
  }
  int Error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// format::Decode cannot report a failed read itself. So the source's errno is checked afterwards,
// turning what would look like a shortened journal into a failure.
Result<format::Contents> decodeFd(int fd, const fs::path& path, bool keepEvents) {
  FdSource source(fd);
  format::Contents c = format::Decode(source, keepEvents);
  if (source.Error() != 0) {
    return Fail("read take journal " + QuotePath(path.string()) + ": " + ErrnoText(source.Error()));
  }
  return c;
}

}  // namespace

// This object is closed first, so a temporary it holds is unlinked. other.temp_ is cleared
// explicitly because a moved-from path's value is unspecified. With other's fd at -1, other's
// destructor does nothing.
OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
  }
  return *this;
}

OwnedFile::~OwnedFile() { close(); }

void OwnedFile::close() {
  if (fd_ < 0) return;
  if (!temp_.empty()) ::unlink(temp_.c_str());  // never got its header in: nothing to recover
  ::close(fd_);
  fd_ = -1;
}

Status OwnedFile::WriteAll(std::span<const uint8_t> data) { return veltro::WriteAll(fd_, data); }

// On Apple platforms F_FULLFSYNC also asks the drive to flush its cache. Elsewhere fdatasync
// flushes the data and the metadata needed to read it back.
Status OwnedFile::SyncData() {
#if defined(__APPLE__)
  const int r = ::fcntl(fd_, F_FULLFSYNC);
#else
  const int r = ::fdatasync(fd_);
#endif
  return r == 0 ? Ok() : Fail(ErrnoText(errno));
}

// An open file whose last name was removed has a link count of 0. A closed OwnedFile, or a failed
// fstat, reads as not deleted.
bool OwnedFile::Deleted() const {
  struct stat st{};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

// Data is synced before the rename, so the real name never appears on a file whose contents could
// be missing after a crash. temp_ is cleared only after a successful rename, so a failed Publish
// still unlinks the temporary on close.
Status OwnedFile::Publish() {
  if (auto synced = SyncData(); !synced) {
    return Fail(Error::WithContext("sync take journal " + QuotePath(path_.string()) + ": ", synced.error()));
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    return Fail("rename take journal " + QuotePath(temp_.string()) + " to " + QuotePath(path_.string()) + ": " +
                ErrnoText(errno));
  }
  temp_.clear();
  SyncFolder(path_.parent_path());
  return Ok();
}

Result<OwnedFile> CreateLocked(const fs::path& dir, const fs::path& path) {
  if (auto made = MakeFolders(dir, kFolderMode, FolderMode::kExact); !made) {
    return Fail(Error::WithContext("create journal folder " + QuotePath(dir.string()) + ": ", made.error().Root()));
  }
  // Gives each temporary name in this process its own number; O_EXCL still fails rather than reuse
  // a name that exists.
  static std::atomic<unsigned> counter{0};
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".part" + std::to_string(counter++));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail("create take journal " + QuotePath(path.string()) + ": " + ErrnoText(errno));
  // Wrapped before the remaining steps, so an early return closes the descriptor and unlinks the
  // temporary.
  OwnedFile file(fd, path, temp);
  if (::fchmod(fd, kFileMode) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return Fail("create take journal " + QuotePath(path.string()) + ": " + ErrnoText(errno));
  }
  return file;
}

// The shared lock is only a probe: it fails when a writer holds the exclusive lock. A failed fstat
// or a zero link count also gives nullopt. The descriptor is closed on every path, which drops any
// shared lock taken.
Result<std::optional<format::Contents>> DecodeUnlocked(const fs::path& path, bool keepEvents) {
  auto fd = openForReading(path, "open");
  if (!fd) return Fail(fd.error());
  struct stat st{};
  std::optional<format::Contents> contents;
  // A file unlinked between our open and our lock was discarded by its writer.
  if (!lockedElsewhere(*fd, LOCK_SH) && ::fstat(*fd, &st) == 0 && st.st_nlink > 0) {
    auto read = decodeFd(*fd, path, keepEvents);
    if (!read) {
      ::close(*fd);
      return Fail(read.error());
    }
    contents = std::move(*read);
  }
  ::close(*fd);
  return contents;
}

// Ignores the lock, so it also reads a journal that a live writer is still appending to.
Result<format::Contents> DecodeAll(const fs::path& path, bool keepEvents) {
  auto fd = openForReading(path, "open");
  if (!fd) return Fail(fd.error());
  auto contents = decodeFd(*fd, path, keepEvents);
  ::close(*fd);
  return contents;
}

// Opening first gives a descriptor to probe the lock on, while the unlink goes by path. Closing
// drops the exclusive lock taken when the probe succeeds.
Status RemoveUnlocked(const fs::path& path) {
  auto fd = openForReading(path, "remove");
  if (!fd) return Fail(fd.error());
  Status result = Ok();
  if (lockedElsewhere(*fd, LOCK_EX)) {
    result = Fail("remove take journal " + QuotePath(path.string()) + ": in use by a running take");
  } else if (::unlink(path.c_str()) != 0) {
    result = Fail("remove take journal " + QuotePath(path.string()) + ": " + ErrnoText(errno));
  }
  ::close(*fd);
  return result;
}

}  // namespace veltro::journal
