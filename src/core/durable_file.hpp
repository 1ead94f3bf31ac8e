#pragma once

// The files this program saves (a take, the settings) are written through
// here (POSIX), so all of them treat a target alike; the take journal, which
// grows while a take runs, shares the folder creation and the writes:
//
// - The new content goes to a temporary file in the target's folder, is
//   forced to the disk and only then renamed over the target: at every moment
//   the target holds its old or its new content. On any failure the old
//   content stays and the temporary file is removed.
// - A symlink at the target is followed (through any chain of links): the
//   file it points to is replaced, the link stays as it is.
// - An existing file keeps its permission bits (and, where the system lets
//   us, its owner); a new file gets 0666 minus the umask.
// - A target that exists but is not a regular file (a folder, device node,
//   FIFO or socket) is refused; nothing is written there. A write to a device
//   has no sound meaning for a take, and opening a FIFO would block.
// - A file with more than one hard link is written in place so that every
//   name keeps seeing it: the full content first goes to a temporary file
//   beside it (forced to the disk), then over the file itself. Should that
//   in-place write fail, the temporary file stays and the error names it.
//
// Errors of our own read `cannot write "PATH": <the system's reason>`, PATH
// being the path the caller gave; errors of the caller's fill function are
// passed on unchanged.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltro {

// Writes all of bytes to fd, retrying short writes and EINTR. Errors are the
// bare reason ("no space left on device").
Status WriteAll(int fd, std::span<const uint8_t> bytes);
Status WriteAll(int fd, std::string_view bytes);

// Whether ReplaceFile could replace path, checked without writing anything:
// refuses a target that is not a regular file, a file we may not write, a
// folder that is missing or that we may not create files in, and a name the
// system cannot create (a name longer than the folder's NAME_MAX, or a path
// too long for PATH_MAX with room for the temporary name).
Status CheckReplaceable(const std::string& path);

// Writes the content into the open file it is given.
using FillFunc = std::function<Status(int fd)>;

// Replaces the file at path (or the file its symlink points to) with what
// fill writes, as the header describes.
Status ReplaceFile(const std::string& path, const FillFunc& fill);
Status ReplaceFile(const std::string& path, std::string_view content);

enum class FolderMode {
  kUmask,  // mode minus the umask, as mkdir gives
  kExact,  // mode whatever the umask (owner-only folders stay owner-only)
};

// Makes dir and its missing parents with mode; an existing folder is fine.
// The error reads "mkdir FOLDER: <reason>", FOLDER being the one that
// failed; its cause is the bare reason.
Status MakeFolders(const std::filesystem::path& dir, mode_t mode, FolderMode how);

// Makes a rename or a new file in dir durable. A failure is not reported:
// the file itself is complete either way.
void SyncFolder(const std::filesystem::path& dir);

enum class UserFolder {
  kConfig,  // $XDG_CONFIG_HOME, else ~/.config
  kState,   // $XDG_STATE_HOME, else ~/.local/state
};

// The user's base folder of that kind. A relative XDG variable is invalid by
// the XDG rules and is ignored.
Result<std::filesystem::path> UserFolderPath(UserFolder which);

}  // namespace veltro
