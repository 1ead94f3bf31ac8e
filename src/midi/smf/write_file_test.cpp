/*
 * Tests SMF::WriteFile, which saves a song to a path. A successful save holds exactly the bytes
 * Encode gives for an equal song. Any failure leaves the earlier file and the folder as they were
 * and reports `cannot write "<path>": <reason>`. The song and bytesOf helpers build the song and
 * the bytes it is checked against. namesIn shows whether anything besides the target was left in
 * the folder. textOf lets a success and a failure be compared as one string.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "midi/smf/smf.hpp"
#include "midi/smf/test_files.hpp"
#include "unprivileged.hpp"

namespace midi::smf {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Only file names are collected, so a test can compare the folder with a set such as {"take.mid"},
// and any extra entry left beside the target shows up as a difference.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Turning success into "no error" lets one EXPECT_EQ check both saving and failing cases, as the
// table-driven links test does.
std::string textOf(const veltro::Status& st) { return st ? "no error" : st.error().Text(); }

class WriteFileTest : public testing::TempDirTest {
 protected:
  // A song of a named track and a track of n notes, so the second chunk is
  // much bigger than the first.
  static SMF song(int notes) {
    SMF s;
    s.TimeFormat = {480};
    Track first;
    first.Add(0, MetaTrackSequenceName("first"));
    first.Close(0);
    Track second;
    // Each note comes one tick after the one before it, and the note number wraps with `i & 0x7F`
    // so that 5000 notes stay in the 0..127 range: note 130 becomes 2.
    for (int i = 0; i < notes; ++i) second.Add(1, Message{0x90, uint8_t(i & 0x7F), 0x40});
    second.Close(0);
    (void)s.Add(first);
    (void)s.Add(second);
    return s;
  }

  // If encoding fails, the EXPECT records it and empty bytes come back, so the comparison that
  // follows fails rather than the test stopping.
  static Bytes bytesOf(const SMF& s) {
    const veltro::Result<Bytes> file = s.Encode();
    EXPECT_TRUE(file.has_value());
    return file.value_or(Bytes{});
  }
};

TEST_F(WriteFileTest, WritesTheSongAndReplacesAnEarlierFileLeavingNothingElse) {
  const fs::path path = dir_ / "take.mid";
  // The 5000 bytes of 0xAA are longer than the new song, so a save that overwrote only the start
  // without shortening the file would keep trailing 0xAA bytes and fail the equality.
  testing::WriteBytes(path, Bytes(5000, 0xAA));
  SMF s = song(10);
  // The expected bytes come from a separate song with the same notes, so whatever WriteFile
  // changes in s cannot change what it is compared against.
  const Bytes want = bytesOf(song(10));
  ASSERT_TRUE(s.WriteFile(path.string()).has_value());
  EXPECT_EQ(testing::ReadFile(path), want);
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"take.mid"});
}

TEST_F(WriteFileTest, APathWithoutAFolderIsInTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  SMF s = song(2);
  const veltro::Status st = s.WriteFile("take.mid");
  // The working folder is restored before any ASSERT, because an early return would leave the
  // whole process in dir_ for the tests that follow.
  fs::current_path(before);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(testing::ReadFile(dir_ / "take.mid"), bytesOf(song(2)));
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"take.mid"});
}

TEST_F(WriteFileTest, NewFileGetsReadWriteForAllMinusTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    // umask is process-wide, so it is set just around the write and restored before any ASSERT can
    // return. For example, mask 022 gives 0666 & ~022 = 0644 and mask 077 gives 0600.
    const mode_t old = ::umask(mask);
    // std::to_string prints the mask in decimal (022 becomes "18", 077 becomes "63"), which still
    // gives each pass its own new file.
    const fs::path path = dir_ / ("take-" + std::to_string(mask) + ".mid");
    SMF s = song(1);
    const veltro::Status st = s.WriteFile(path.string());
    ::umask(old);
    ASSERT_TRUE(st.has_value());
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
}

TEST_F(WriteFileTest, MissingFolderIsReportedAndCreatesNothing) {
  const fs::path path = dir_ / "no such folder" / "take.mid";
  SMF s = song(1);
  const veltro::Status st = s.WriteFile(path.string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "cannot write \"" + path.string() + "\": no such file or directory");
  EXPECT_TRUE(namesIn(dir_).empty());
}

// What stands at the path keeps being what it was: the song lands in the
// regular file behind it, or nowhere.
TEST_F(WriteFileTest, LinksPermissionsAndSpecialFilesAtThePathSurviveTheSave) {
  const Bytes want = bytesOf(song(2));
  const Bytes earlier = bytesOf(song(4));
  // lstat reports the link itself rather than its target, and 07777 also keeps the setuid, setgid
  // and sticky bits. A missing path gives 0.
  const auto mode = [](const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const struct {
    std::string what;
    std::function<void(const fs::path& dir)> make;
    std::string error;  // after the path's quoted name; empty: saved
    std::function<void(const fs::path& dir)> check;
  } cases[] = {
      {"a file only its owner may read stays so",
       [&](const fs::path& d) {
         testing::WriteBytes(d / "take.mid", earlier);
         fs::permissions(d / "take.mid", fs::perms(0600));
       },
       "",
       [&](const fs::path& d) {
         EXPECT_EQ(testing::ReadFile(d / "take.mid"), want);
         EXPECT_EQ(mode(d / "take.mid"), 0600u);
       }},
      {"a symlink stays and the song goes to its target",
       [&](const fs::path& d) {
         testing::WriteBytes(d / "real.mid", earlier);
         fs::create_symlink("real.mid", d / "take.mid");
       },
       "",
       [&](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "take.mid"));
         EXPECT_EQ(testing::ReadFile(d / "real.mid"), want);
       }},
      {"a hard link stays one file under two names",
       [&](const fs::path& d) {
         testing::WriteBytes(d / "take.mid", earlier);
         fs::create_hard_link(d / "take.mid", d / "other.mid");
       },
       "",
       [&](const fs::path& d) {
         // A count of 2 means the save wrote into the existing file. Putting a new file at
         // take.mid would drop the count to 1 and leave other.mid with the earlier bytes.
         EXPECT_EQ(fs::hard_link_count(d / "take.mid"), 2u);
         EXPECT_EQ(testing::ReadFile(d / "other.mid"), want);
       }},
      {"a FIFO is refused and stays a FIFO",
       [&](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "take.mid").c_str(), 0644), 0); }, ": it is not a regular file",
       [&](const fs::path& d) { EXPECT_TRUE(fs::is_fifo(d / "take.mid")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts in a fresh, empty folder, so nothing left by one case can affect the next.
    const fs::path d = dir_ / "case";
    fs::remove_all(d);
    fs::create_directory(d);
    c.make(d);
    SMF s = song(2);
    const veltro::Status st = s.WriteFile((d / "take.mid").string());
    EXPECT_EQ(textOf(st),
              c.error.empty() ? "no error" : "cannot write \"" + (d / "take.mid").string() + "\"" + c.error);
    c.check(d);
  }
}

TEST_F(WriteFileTest, AFolderAtThePathIsNotReplaced) {
  const fs::path path = dir_ / "take.mid";
  fs::create_directory(path);
  SMF s = song(1);
  const veltro::Status st = s.WriteFile(path.string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "cannot write \"" + path.string() + "\": it is not a regular file");
  EXPECT_TRUE(fs::is_directory(path));
  // The folder is still the only entry, so the failed save left nothing beside it.
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"take.mid"});
}

TEST_F(WriteFileTest, PathIsQuotedWithEscapes) {
  const fs::path path = dir_ / "missing" / "a \"b\"\\c.mid";
  SMF s = song(1);
  const veltro::Status st = s.WriteFile(path.string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "cannot write \"" + (dir_ / "missing").string() + "/a \\\"b\\\"\\\\c.mid\": no such file or directory");
}

TEST_F(WriteFileTest, SongWithoutTracksKeepsTheEarlierFile) {
  const fs::path path = dir_ / "take.mid";
  const Bytes earlier = bytesOf(song(3));
  testing::WriteBytes(path, earlier);
  // A song with no tracks fails in WriteTo with "no track added". Because the earlier file is then
  // checked byte for byte, that check must come before the file is touched.
  SMF empty;
  const veltro::Status st = empty.WriteFile(path.string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "cannot write \"" + path.string() + "\": no track added");
  EXPECT_EQ(testing::ReadFile(path), earlier);
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"take.mid"});
}

// A real write failure in the middle of the file: the file-size limit lets the
// first kilobyte through and fails the rest (EFBIG).
TEST_F(WriteFileTest, AWriteThatFailsPartWayKeepsTheEarlierFileByteForByte) {
  const fs::path path = dir_ / "take.mid";
  // The earlier file is already larger than the 1000-byte limit. Because it was written before the
  // limit was set, keeping it intact shows the failed save did not truncate it.
  const Bytes earlier = bytesOf(song(5000));
  testing::WriteBytes(path, earlier);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit changes. The header and the short first track fit under 1000 bytes, while
  // the second track of 2000 notes goes far past it.
  small.rlim_cur = 1000;
  struct sigaction ignore{}, previous{};
  // By default, going past RLIMIT_FSIZE raises SIGXFSZ and ends the process. With the signal
  // ignored, the write instead fails with EFBIG.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal disposition are restored right after the write, before any ASSERT can
  // return early.
  SMF s = song(2000);
  const veltro::Status st = s.WriteFile(path.string());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "cannot write \"" + path.string() + "\": file too large");
  EXPECT_EQ(testing::ReadFile(path), earlier);
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"take.mid"});
}

TEST_F(WriteFileTest, ReadOnlyFileAndFolderAreNotReplaced) {
  const fs::path path = dir_ / "take.mid";
  const Bytes earlier = bytesOf(song(3));
  testing::WriteBytes(path, earlier);
  const std::string got = veltro::testing::AsUnprivileged({dir_, path}, [&] {
    fs::permissions(path, fs::perms::owner_read);
    SMF s = song(1);
    const std::string readOnlyFile = textOf(s.WriteFile(path.string()));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    // The file is writable again, so the permission denied expected from the second save comes
    // only from the folder, which now lacks its write bit.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    SMF again = song(1);
    const std::string readOnlyFolder = textOf(again.WriteFile(path.string()));
    // Write permission on the folder is restored before returning, so the fixture can remove dir_
    // afterwards.
    fs::permissions(dir_, fs::perms::owner_all);
    return readOnlyFile + "\n" + readOnlyFolder;
  });
  const std::string want = "cannot write \"" + path.string() + "\": permission denied";
  // Both error texts are joined by a newline and checked in one comparison.
  EXPECT_EQ(got, want + "\n" + want);
  EXPECT_EQ(testing::ReadFile(path), earlier);
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"take.mid"});
}

}  // namespace
}  // namespace midi::smf
