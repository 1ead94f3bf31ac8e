/*
 * Tests for the durable file helpers against a real temporary folder. Each case builds some
 * arrangement of files, links, FIFOs or sockets, calls ReplaceFile and CheckReplaceable, and
 * compares both error texts and a full listing of the folder afterwards. The listing records kind,
 * permission bits, link count and content, so a leftover temporary file, a changed mode or a
 * replaced symlink all show up as a difference. The fixture pins the umask to 022 so new-file
 * modes are predictable, and cases that rely on permission checks run as an unprivileged user.
 * Further tests cover failing fills, a full device, folder creation and the XDG folder lookup.
 */
#include "core/durable_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "unprivileged.hpp"

namespace veltro {
namespace {

namespace fs = std::filesystem;

// Reads the file in binary mode so the listing shows its content byte for byte.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ofstream truncates an existing file and creates a new one under the umask, so the mode is
// set explicitly afterwards.
void writeAll(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, mode);
}

// One line per entry under dir, in name order, saying what it is:
// `a.mid: file 0600 "content"`, `b.mid: link -> a.mid`, `p: fifo`, ...
// Hard-linked files say how many names they have ("x2").
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<fs::path> paths;
  // The iterator does not follow symlinks by default, so links are listed rather than entered; its
  // order is unspecified, hence the sort.
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> lines;
  for (const auto& p : paths) {
    struct stat st{};
    // lstat, not stat, so a link is described as a link rather than as what it points to; an entry
    // gone since the walk is skipped.
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string line = p.lexically_relative(dir).string() + ": ";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISREG(st.st_mode)) {
      line += std::string("file ") + mode;
      // The link count is shown so the hard-link case can check that both names still carry the
      // same count after the save.
      if (st.st_nlink > 1) line += " x" + std::to_string(st.st_nlink);
      line += " \"" + readAll(p) + "\"";
    } else if (S_ISLNK(st.st_mode)) {
      line += "link -> " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      line += std::string("folder ") + mode;
    } else if (S_ISFIFO(st.st_mode)) {
      line += "fifo";
    } else if (S_ISSOCK(st.st_mode)) {
      line += "socket";
    } else {
      line += "other";
    }
    lines.push_back(line);
  }
  return lines;
}

class DurableFile : public ::testing::Test {
 public:
  // Full path of a name inside the test folder, used by the cases to build their setup.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 protected:
  // With umask 022, a file created 0666 ends up 0644, which the expected listings rely on;
  // TearDown puts the old mask back.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // temp_ is declared before dir_, so it is constructed first and dir_ can take its path.
  veltro::testing::TempDir temp_;
  fs::path dir_ = temp_.Path();
  mode_t oldMask_ = 0;
};

// A unix socket bound at p, as a daemon leaves one; closed at once, the
// socket file stays.
bool makeSocket(const std::string& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL; a longer path cannot be bound.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

TEST_F(DurableFile, EachKindOfTargetIsWrittenOrRefusedLeavingTheOldContent) {
  // Three hundred characters is above the 255 that NAME_MAX usually is, so the save fails on its
  // temporary name and CheckReplaceable fails on the name check.
  const std::string longName(300, 'n');
  struct Case {
    std::string what;
    std::function<void(DurableFile&)> make;
    std::string target;     // written to, relative to the folder
    std::string wantError;  // "{}" stands for the target's full path; empty: no error
    std::vector<std::string> want;
    bool asUser = false;  // run as an unprivileged user: root writes into any folder
  };
  const Case cases[] = {
      {"a new file gets 0666 minus the umask", [](DurableFile&) {}, "take.mid", "", {"take.mid: file 0644 \"new\""}},
      {"an existing file keeps its narrow permissions",
       [](DurableFile& t) { writeAll(t.path("take.mid"), "old", fs::perms(0600)); },
       "take.mid",
       "",
       {"take.mid: file 0600 \"new\""}},
      {"a symlink stays and its target is written",
       [](DurableFile& t) {
         // The link is relative, so following it must resolve it against the link's own folder.
         writeAll(t.path("real.mid"), "old", fs::perms(0640));
         fs::create_symlink("real.mid", t.path("link.mid"));
       },
       "link.mid",
       "",
       {"link.mid: link -> real.mid", "real.mid: file 0640 \"new\""}},
      {"a chain of symlinks is followed to its end, a dangling one creates its target",
       [](DurableFile& t) {
         fs::create_directory(t.path("sub"));
         // The first link is relative and the second absolute and dangling, so the walk meets both
         // kinds and ends at a path that does not exist yet; the new file is created there with
         // mode 0644.
         fs::create_symlink("sub/second.mid", t.path("first.mid"));
         fs::create_symlink(t.path("sub/made.mid"), t.path("sub/second.mid"));
       },
       "first.mid",
       "",
       {"first.mid: link -> sub/second.mid", "sub: folder 0755", "sub/made.mid: file 0644 \"new\"",
        "sub/second.mid: link -> " + path("sub/made.mid")}},
      {"a hard-linked file is written in place and keeps its other name",
       [](DurableFile& t) {
         // The old content is longer than the new, so the listing shows that the in-place write
         // truncated the file instead of leaving a tail.
         writeAll(t.path("take.mid"), "old, and longer than the new content");
         fs::create_hard_link(t.path("take.mid"), t.path("other.mid"));
       },
       "take.mid",
       "",
       {"other.mid: file 0644 x2 \"new\"", "take.mid: file 0644 x2 \"new\""}},
      {"a missing folder", [](DurableFile&) {}, "gone/take.mid", "no such file or directory", {}},
      {"a read-only folder",
       [](DurableFile& t) {
         fs::create_directory(t.path("ro"));
         writeAll(t.path("ro/take.mid"), "old");
         // Write permission on the folder is removed only after the file is put in it; root
         // ignores these bits, hence asUser for this case.
         fs::permissions(t.path("ro"), fs::perms(0555));
       },
       "ro/take.mid",
       "permission denied",
       {"ro: folder 0555", "ro/take.mid: file 0644 \"old\""},
       true},
      {"a read-only file",
       [](DurableFile& t) { writeAll(t.path("take.mid"), "old", fs::perms(0444)); },
       "take.mid",
       "permission denied",
       {"take.mid: file 0444 \"old\""},
       true},
      {"a FIFO",
       [](DurableFile& t) { ASSERT_EQ(::mkfifo(t.path("take.mid").c_str(), 0644), 0); },
       "take.mid",
       "it is not a regular file",
       {"take.mid: fifo"}},
      {"a socket",
       [](DurableFile& t) { ASSERT_TRUE(makeSocket(t.path("take.mid"))); },
       "take.mid",
       "it is not a regular file",
       {"take.mid: socket"}},
      {"a folder",
       [](DurableFile& t) { fs::create_directory(t.path("take.mid")); },
       "take.mid",
       "it is not a regular file",
       {"take.mid: folder 0755"}},
      {"a symlink to a FIFO",
       [](DurableFile& t) {
         // The link must be followed to the FIFO and refused after lstat alone; opening a FIFO for
         // writing would block the test.
         ASSERT_EQ(::mkfifo(t.path("pipe").c_str(), 0644), 0);
         fs::create_symlink("pipe", t.path("take.mid"));
       },
       "take.mid",
       "it is not a regular file",
       {"pipe: fifo", "take.mid: link -> pipe"}},
      {"symlinks that go round",
       [](DurableFile& t) {
         // Two links pointing at each other: following them uses up the hop count and reports
         // ELOOP.
         fs::create_symlink("b.mid", t.path("a.mid"));
         fs::create_symlink("a.mid", t.path("b.mid"));
       },
       "a.mid",
       "too many levels of symbolic links",
       {"a.mid: link -> b.mid", "b.mid: link -> a.mid"}},
      {"a name longer than the system allows", [](DurableFile&) {}, longName, "file name too long", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so the listing shows only what the case made and what
    // the save left.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.make(*this);
    const std::string target = path(c.target);
    // The save's error, then CheckReplaceable's after it: the same refusals
    // are there before anything is written.
    const auto save = [&] {
      // CheckReplaceable runs after the save, on whatever the save left; for a refused target
      // nothing changed, so both must give the same text.
      const Status st = ReplaceFile(target, "new");
      const Status check = CheckReplaceable(target);
      return (st ? "" : st.error().Text()) + "\n" + (check ? "" : check.error().Text());
    };
    // The expected error names the path as the caller gave it, before any links are followed.
    const std::string want = c.wantError.empty() ? "" : "cannot write \"" + target + "\": " + c.wantError;
    // The error is expected twice, joined by a newline, once from each function; an empty want
    // means both succeed.
    EXPECT_EQ(c.asUser ? veltro::testing::AsUnprivileged({dir_}, save) : save(), want + "\n" + want);
    EXPECT_EQ(listing(dir_), c.want);
  }
}

TEST_F(DurableFile, AFailedFillOrAFullDiskLeavesTheOldFileAndNoTemporaryFile) {
  const std::string target = path("take.mid");
  const struct {
    std::string what;
    FillFunc fill;
    std::string want;
  } cases[] = {
      {"the content's own error comes back unchanged",
       [](int fd) -> Status {
         (void)WriteAll(fd, std::string_view("half"));
         // Part of the content is written before the failure, so the listing check below also
         // shows that the partial temporary file was removed.
         return Fail("track 2 could not be encoded");
       },
       "track 2 could not be encoded"},
      // The file-size limit stands in for a full disk: the write fails after
      // a few bytes (EFBIG rather than ENOSPC).
      {"the disk takes only part of it",
       [](int fd) -> Status {
         // RLIMIT_FSIZE caps file writes at 8 bytes, and SIGXFSZ is ignored so the write over the
         // cap fails with EFBIG instead of ending the process. Both are restored before returning,
         // or later writes in the test would fail too.
         rlimit saved{};
         ::getrlimit(RLIMIT_FSIZE, &saved);
         rlimit small = saved;
         small.rlim_cur = 8;
         const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
         ::setrlimit(RLIMIT_FSIZE, &small);
         Status st = WriteAll(fd, std::string(1000, 'x'));
         ::setrlimit(RLIMIT_FSIZE, &saved);
         std::signal(SIGXFSZ, oldHandler);
         return st;
       },
       "file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The target is rewritten with mode 0600 each round, so a listing with 0600 and the old
    // content shows that neither mode nor content changed.
    writeAll(target, "old", fs::perms(0600));
    const Status st = ReplaceFile(target, c.fill);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"take.mid: file 0600 \"old\""});
  }
}

TEST(DurableWrite, AFullDeviceReportsNoSpaceLeft) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  // Every write to /dev/full fails with ENOSPC; systems without it skip the test.
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  const Status st = WriteAll(fd, std::string_view("a take"));
  ::close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "no space left on device");
}

TEST_F(DurableFile, FoldersAreMadeWithTheirParents) {
  ::umask(077);
  ASSERT_TRUE(MakeFolders(dir_ / "a" / "b", 0755, FolderMode::kUmask).has_value());
  ASSERT_TRUE(MakeFolders(dir_ / "c" / "d", 0750, FolderMode::kExact).has_value());
  // A second call on an existing folder must succeed without changing it.
  ASSERT_TRUE(MakeFolders(dir_ / "c" / "d", 0750, FolderMode::kExact).has_value());  // already there
  writeAll(path("file"), "x");
  // Walking up stops at the regular file, whose stat succeeds but is not a folder, so the error
  // names that file and not the deepest folder.
  const Status under = MakeFolders(dir_ / "file" / "e" / "f", 0755, FolderMode::kUmask);
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().Text(), "mkdir " + path("file") + ": not a directory");
  EXPECT_EQ(under.error().Root().Text(), "not a directory");
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{"a: folder 0700", "a/b: folder 0700", "c: folder 0750",
                                                     "c/d: folder 0750", "file: file 0644 \"x\""}));
}

// Sets or unsets environment variables for one test.
class Env {
 public:
  // Saves the variable's prior value, or its absence, before changing it; a null value unsets the
  // variable.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    // Restores in reverse order, so a variable set twice ends at its first saved value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(UserFolderPath, TheXdgVariableWhenAbsoluteElseTheUsualPlaceInHome) {
  const struct {
    UserFolder which;
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {UserFolder::kConfig, "/x/config", "/home/ana", "/x/config"},
      {UserFolder::kConfig, nullptr, "/home/ana", "/home/ana/.config"},
      {UserFolder::kConfig, "relative/config", "/home/ana", "/home/ana/.config"},
      {UserFolder::kConfig, "", nullptr, "error: neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {UserFolder::kState, "/x/state", "/home/ana", "/x/state"},
      {UserFolder::kState, nullptr, "/home/ana", "/home/ana/.local/state"},
      {UserFolder::kState, "state", "/home/ana", "/home/ana/.local/state"},
      {UserFolder::kState, nullptr, nullptr, "error: neither $XDG_STATE_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    // A fresh Env in each round restores both variables when the round ends.
    Env env;
    env.Set(c.which == UserFolder::kConfig ? "XDG_CONFIG_HOME" : "XDG_STATE_HOME", c.xdg);
    // An empty XDG variable counts as unset and a relative one is ignored; both fall back to HOME,
    // or to the error when HOME is unset too.
    env.Set("HOME", c.home);
    const auto got = UserFolderPath(c.which);
    EXPECT_EQ(got ? got->string() : "error: " + got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace veltro
