/*
 * Checks how performance files are named, written and found as leftovers, with local time set to
 * UTC and a fresh folder for each fixture test. The naming cases are compared against fixed
 * strings and checked for sort order. Repeated writes at one start second walk the suffix
 * sequence, and the leftover test builds one file of each temporary kind.
 */
#include "capture/performance_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.hpp"

namespace veltro::capture {
namespace {

using std::chrono::sys_days;
using std::chrono::year;
using namespace std::chrono_literals;

// The tests run with TZ=UTC, so local time is UTC.
std::chrono::system_clock::time_point at(sys_days day, std::chrono::seconds s) {
  return std::chrono::system_clock::time_point(day) + s;
}

TEST(PerformanceFile, NameIsTheLocalStartTimeAndSortsInTimeOrder) {
  const sys_days d = year{2024} / 3 / 5;
  struct Case {
    std::chrono::system_clock::time_point start;
    int n;
    std::string want;
  };
  // The 999 ms case expects the seconds field to stay 03: the sub-second part is dropped, not
  // rounded up.
  const std::vector<Case> cases = {
      {at(year{1999} / 12 / 31, 23h + 59min + 59s), 1, "veltro-19991231-235959.mid"},
      {at(d, 0s), 1, "veltro-20240305-000000.mid"},
      {at(d, 9h + 7min + 3s) + 999ms, 1, "veltro-20240305-090703.mid"},
      {at(d, 9h + 7min + 3s), 2, "veltro-20240305-090703_0002.mid"},
      {at(d, 9h + 7min + 3s), 10, "veltro-20240305-090703_0010.mid"},
      {at(d, 9h + 7min + 4s), 1, "veltro-20240305-090704.mid"},
      {at(d, 10h), 1, "veltro-20240305-100000.mid"},
      {at(year{2024} / 10 / 1, 0s), 1, "veltro-20241001-000000.mid"},
  };
  std::vector<std::string> got;
  for (const Case& c : cases) got.push_back(PerformanceFileName(c.start, c.n));
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.want);
  // The sorted check shows that _0002 and _0010 fall after their second's plain name and before
  // the next second.
  EXPECT_EQ(got, want);
  // In time order, and within one second in the order the names were taken.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

std::string content(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using WritePerformanceFileTest = veltro::testing::TempDirTest;

Status writeText(int fd, const std::string& text) {
  // write returns the byte count or -1, and anything short of the full length becomes a failed
  // Status.
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? Ok() : Fail("short write");
}

std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST_F(WritePerformanceFileTest, TakesTheNextFreeNameWithItsWholeContentAndLeavesExistingFilesAlone) {
  const auto start = at(year{2024} / 3 / 5, 9h);
  // A file already holding _0002 makes the second write skip past it.
  std::ofstream(dir_ / "veltro-20240305-090000_0002.mid") << "earlier";
  std::vector<std::string> got;
  for (const std::string text : {"one", "two", "three"}) {
    // Each round uses the same process number but a different key, so each write gets its own
    // temporary name.
    const std::string temp = PerformanceTempName(42, "take-" + text + ".journal");
    const auto path = WritePerformanceFile(dir_, start, temp, [&](int fd) { return writeText(fd, text); });
    ASSERT_TRUE(path.has_value()) << path.error().Text();
    EXPECT_EQ(path->parent_path(), dir_);
    EXPECT_EQ(content(*path), text);
    // Until the caller is done, the temporary name is a second name of the file.
    EXPECT_EQ(std::filesystem::hard_link_count(*path), 2u);
    EXPECT_EQ(content(dir_ / temp), text);
    RemovePerformanceTemp(dir_, temp);
    got.push_back(path->filename().string());
  }
  // Round one takes the free plain name. Round two finds the plain name and _0002 taken and gets
  // _0003, and round three gets _0004.
  EXPECT_EQ(got, (std::vector<std::string>{"veltro-20240305-090000.mid", "veltro-20240305-090000_0003.mid",
                                           "veltro-20240305-090000_0004.mid"}));
  EXPECT_EQ(content(dir_ / "veltro-20240305-090000_0002.mid"), "earlier");
  EXPECT_EQ(namesIn(dir_).size(), 4u);
}

TEST_F(WritePerformanceFileTest, AFailureLeavesNothingInTheFolder) {
  const auto start = at(year{2024} / 3 / 5, 9h);
  const std::string temp = PerformanceTempName(42, "k");
  // The fill's own error comes back unchanged, and the temporary file is unlinked.
  const auto failed = WritePerformanceFile(dir_, start, temp, [](int) -> Status { return Fail("disk full"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "disk full");
  EXPECT_TRUE(namesIn(dir_).empty());

  const auto missing = dir_ / "gone";
  // Opening the temporary file fails inside a missing folder, so the error is only the system's
  // reason text.
  const auto path = WritePerformanceFile(missing, start, temp, [](int) { return Ok(); });
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Text(), "no such file or directory");
}

TEST_F(WritePerformanceFileTest, LeftoversOfEndedRunsAreFoundWithWhereTheirContentWent) {
  // A process number no process has: a child's, once it is reaped.
  const pid_t child = ::fork();
  // The child exits at once, and once it is reaped its process number belongs to no live process,
  // so its temporary files count as ended.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const long dead = child;
  const auto write = [&](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };

  // Written, its journal not yet gone.
  const std::string linked = PerformanceTempName(dead, "take-1.journal");
  write(dir_ / linked, "whole");
  // A second link to a performance name lets FindLeftoverTemps match the inode and report
  // WrittenAs.
  std::filesystem::create_hard_link(dir_ / linked, dir_ / "veltro-20240305-090000.mid");
  // Cut short while writing.
  const std::string unlinked = PerformanceTempName(dead, "take-2.journal");
  write(dir_ / unlinked, "ha");
  // A live process's (process 1 is always there), left alone.
  write(dir_ / PerformanceTempName(1, "take-3.journal"), "being written");
  // An earlier version's claim and temporary file; one whose name holds a
  // performance already is no leftover of that write.
  write(dir_ / "veltro-20240305-100000.mid", "");
  // Without its leading dot and .tmp, the name ends in a dot and eight characters. What comes
  // before that is an empty performance file, so this one is reported with EmptyClaim.
  write(dir_ / ".veltro-20240305-100000.mid.0123abcd.tmp", "whole");
  write(dir_ / "veltro-20240305-110000.mid", "played");
  // This has the same shape, but its target is not empty, so it is skipped.
  write(dir_ / ".veltro-20240305-110000.mid.0123abcd.tmp", "whole");
  // Not ours.
  write(dir_ / ".other.tmp", "x");

  std::vector<std::string> got;
  for (const LeftoverTemp& l : FindLeftoverTemps(dir_)) {
    got.push_back(l.Path.filename().string() + " key=" + l.Key + " written=" + l.WrittenAs.filename().string() +
                  " claim=" + l.EmptyClaim.filename().string());
  }
  // Results are sorted by path, and '2' sorts before 'r', so the old-style temporary comes first.
  // The process 1 file, the non-empty claim and .other.tmp are absent.
  EXPECT_EQ(got, (std::vector<std::string>{
                     ".veltro-20240305-100000.mid.0123abcd.tmp key= written= claim=veltro-20240305-100000.mid",
                     linked + " key=take-1.journal written=veltro-20240305-090000.mid claim=",
                     unlinked + " key=take-2.journal written= claim=",
                 }));
}

}  // namespace
}  // namespace veltro::capture
