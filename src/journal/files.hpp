#pragma once

// The journal's file operations (POSIX): owner-only folders and files, an
// advisory lock (flock) held by the writing process, and the reads that
// respect it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "journal/format.hpp"

namespace veltro::journal {

inline constexpr std::string_view kJournalExtension = ".journal";

// A journal file being written, open and exclusively locked until this is
// destroyed. Created under a hidden name, it takes its real name (and so
// becomes visible to List) with Publish, once its header is in.
class OwnedFile {
 public:
  OwnedFile() = default;
  OwnedFile(int fd, std::filesystem::path path, std::filesystem::path temp)
      : fd_(fd), path_(std::move(path)), temp_(std::move(temp)) {}
  OwnedFile(OwnedFile&& other) noexcept { *this = std::move(other); }
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  ~OwnedFile();

  // Error texts are the bare cause ("no space left on device").
  Status WriteAll(std::span<const uint8_t> data);
  Status SyncData();
  // Renames the file to its real name and makes the rename durable.
  Status Publish();
  // True once no name leads to the file any more (someone deleted it): what
  // is written from then on is lost with the process.
  bool Deleted() const;

 private:
  void close();
  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path temp_;  // empty once published
};

// Makes dir and its missing parents (0700) and a new file, 0600 whatever the
// umask, locked, that becomes path on Publish.
Result<OwnedFile> CreateLocked(const std::filesystem::path& dir, const std::filesystem::path& path);

// The journal as far as it can be read, read in bounded pieces; nullopt
// when a live writer holds its lock or it has been deleted meanwhile.
Result<std::optional<format::Contents>> DecodeUnlocked(const std::filesystem::path& path, bool keepEvents);
Result<format::Contents> DecodeAll(const std::filesystem::path& path, bool keepEvents);
// Deletes the file unless a live writer holds its lock.
Status RemoveUnlocked(const std::filesystem::path& path);

}  // namespace veltro::journal
