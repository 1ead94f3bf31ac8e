#include "capture/performance_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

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

using ClaimPerformanceFileTest = veltro::testing::TempDirTest;

TEST_F(ClaimPerformanceFileTest, TakesTheNextFreeNameAndLeavesExistingFilesAlone) {
  const auto start = at(year{2024} / 3 / 5, 9h);
  std::ofstream(dir_ / "veltro-20240305-090000_0002.mid") << "earlier";
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    const auto path = ClaimPerformanceFile(dir_, start);
    ASSERT_TRUE(path.has_value()) << path.error().Text();
    EXPECT_EQ(path->parent_path(), dir_);
    got.push_back(path->filename().string());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"veltro-20240305-090000.mid", "veltro-20240305-090000_0003.mid",
                                           "veltro-20240305-090000_0004.mid"}));
  EXPECT_EQ(content(dir_ / "veltro-20240305-090000_0002.mid"), "earlier");
  EXPECT_EQ(content(dir_ / "veltro-20240305-090000.mid"), "");
}

TEST_F(ClaimPerformanceFileTest, FailsWithThePathWhenTheFolderIsMissing) {
  const auto missing = dir_ / "gone";
  const auto path = ClaimPerformanceFile(missing, at(year{2024} / 3 / 5, 9h));
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Text(),
            "create \"" + (missing / "veltro-20240305-090000.mid").string() + "\": no such file or directory");
}

}  // namespace
}  // namespace veltro::capture
