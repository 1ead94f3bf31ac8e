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

#include "core/durable_file.hpp"
#include "core/errno_text.hpp"
#include "model/state.hpp"

namespace veltro::model {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFileName = "state.json";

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
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && content.size() <= static_cast<size_t>(MaxStateFileBytes))
    content.append(buf, n);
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
  struct stat st{};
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

// A regular settings file that LoadState could not use is moved to
// state.json.bad (replacing an older one) before a save would overwrite it.
Status keepUnreadable(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Ok();
  const auto content = readStateFile(path);
  if (content && *content && DecodeState(**content)) return Ok();
  fs::path bad = path;
  bad += ".bad";
  fs::rename(path, bad, ec);
  if (ec) return Fail("keep unreadable " + path.string() + " as " + bad.string() + ": " + ErrnoText(ec.value()));
  return Ok();
}

}  // namespace

Result<fs::path> appDir() {
  auto dir = UserFolderPath(UserFolder::kConfig);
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
  if (auto made = MakeFolders(*dir, 0755, FolderMode::kUmask); !made) return made;
  const auto content = EncodeState(state);
  if (!content) return Fail(content.error());
  const fs::path path = *dir / kFileName;
  const std::string file = path.string();
  if (auto kept = keepUnreadable(path); !kept) return kept;
  return ReplaceFile(file, [&](int fd) -> Status {
    if (auto written = WriteAll(fd, *content); !written) return Fail("write " + file + ": " + written.error().Text());
    return Ok();
  });
}

}  // namespace veltro::model
