// Where the settings live and how state.json is read and replaced.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// stdio rather than streams: a stream reading a folder throws.
std::optional<std::string> readFile(const fs::path& path) {
#ifdef _WIN32
  FILE* f = _wfopen(path.c_str(), L"rb");
#else
  FILE* f = std::fopen(path.c_str(), "rb");
#endif
  if (!f) return std::nullopt;
  std::string content;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return content;
}

}  // namespace

Result<fs::path> appDir() {
  auto dir = UserFolderPath(UserFolder::kConfig);
  if (!dir) return Fail(dir.error());
  return (*dir / "Veltro").lexically_normal();
}

AppState LoadState() {
  const auto dir = appDir();
  if (!dir) return NewAppState();
  const auto content = readFile(*dir / kFileName);
  if (!content) return NewAppState();
  auto state = DecodeState(*content);
  return state ? std::move(*state) : NewAppState();
}

Status SaveState(const AppState& state) {
  const auto dir = appDir();
  if (!dir) return Fail(dir.error());
  if (auto made = MakeFolders(*dir, 0755, FolderMode::kUmask); !made) return made;
  const auto content = EncodeState(state);
  if (!content) return Fail(content.error());
  const std::string file = (*dir / kFileName).string();
  return ReplaceFile(file, [&](int fd) -> Status {
    if (auto written = WriteAll(fd, *content); !written) return Fail("write " + file + ": " + written.error().Text());
    return Ok();
  });
}

}  // namespace veltro::model
