/*
 * Checks TempDir against what it promises: a fresh, empty folder directly under the system's
 * temporary folder, named after the suite and test (parameterised ones included), removed with
 * everything left inside even behind read-only or shut sub-folders, links removed without touching
 * what they point to, and left in place after Keep. Each removal case makes the object in an inner
 * scope and checks the saved path once the destructor has run.
 */
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace veltro::testing {
namespace {

namespace fs = std::filesystem;

// Entries come in the order directory_iterator gives, which is unspecified, so callers compare
// only lists of one name.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(TempDir, IsAFreshEmptyFolderOfItsOwnNamedAfterTheTest) {
  const TempDir a;
  const TempDir b;
  EXPECT_TRUE(fs::is_directory(a.Path()));
  EXPECT_TRUE(fs::is_empty(a.Path()));
  EXPECT_NE(a.Path(), b.Path());
  EXPECT_EQ(a.Path().parent_path(), fs::temp_directory_path());
  EXPECT_THAT(a.Path().filename().string(),
              ::testing::MatchesRegex("veltro-TempDir\\.IsAFreshEmptyFolderOfItsOwnNamedAfterTheTest-......"));
  EXPECT_EQ(a / "take.mid", a.Path() / "take.mid");
}

class TempDirNames : public ::testing::TestWithParam<int> {};

TEST_P(TempDirNames, OfParameterisedTestsAreOneFolderDeep) {
  const TempDir temp;
  EXPECT_EQ(temp.Path().parent_path(), fs::temp_directory_path());
  // The running test's full name is "Each/TempDirNames.OfParameterisedTestsAreOneFolderDeep/0"
  // (the index, not the value 7); its slashes appear as underscores, which keeps the folder one
  // level under the temporary folder.
  EXPECT_THAT(temp.Path().filename().string(),
              ::testing::MatchesRegex("veltro-Each_TempDirNames\\.OfParameterisedTestsAreOneFolderDeep_0-......"));
}
INSTANTIATE_TEST_SUITE_P(Each, TempDirNames, ::testing::Values(7));

// Whatever a test leaves inside goes with the folder; what a link inside
// points to stays as it was, permission bits included.
TEST(TempDir, GoesWithEverythingInItAndNothingOutside) {
  const TempDir outside;
  const fs::path shelf = outside / "shelf";
  fs::create_directory(shelf);
  std::ofstream(shelf / "keep.txt") << "not the test's";
  // The shelf is made read-only (0500) and lives inside another TempDir, so this test also needs
  // the outer removal to get past a read-only folder.
  fs::permissions(shelf, fs::perms::owner_read | fs::perms::owner_exec);

  const struct {
    std::string name;
    std::function<void(const fs::path&)> leave;
  } cases[] = {
      {"files in folders",
       [](const fs::path& d) {
         fs::create_directories(d / "a" / "b");
         std::ofstream(d / "a" / "b" / "take.mid") << "MThd";
       }},
      {"a read-only folder holding a file",
       [](const fs::path& d) {
         fs::create_directory(d / "ro");
         std::ofstream(d / "ro" / "take.mid") << "MThd";
         fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {"a folder no one may list or enter, inside a read-only one",
       [](const fs::path& d) {
         fs::create_directories(d / "ro" / "shut");
         std::ofstream(d / "ro" / "shut" / "take.mid") << "MThd";
         fs::permissions(d / "ro" / "shut", fs::perms::none);
         fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {"the folder itself made read-only",
       [](const fs::path& d) {
         std::ofstream(d / "take.mid") << "MThd";
         fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {"a link to a read-only folder outside",
       [&](const fs::path& d) { fs::create_directory_symlink(shelf, d / "link"); }},
      {"a link to a file outside", [&](const fs::path& d) { fs::create_symlink(shelf / "keep.txt", d / "link"); }},
  };
  for (const auto& c : cases) {
    // Declared outside the inner scope so the path outlives the TempDir that made it.
    fs::path where;
    {
      const TempDir temp;
      where = temp.Path();
      c.leave(where);
    }
    // symlink_status does not follow links, so a leftover link whose target still exists counts as
    // left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(where))) << c.name;
  }
  EXPECT_EQ(namesIn(shelf), std::vector<std::string>{"keep.txt"});
  // 0500 is owner_read (0400) plus owner_exec (0100): removing the links must not change the
  // target's bits.
  EXPECT_EQ(static_cast<unsigned>(fs::status(shelf).permissions()), 0500u);
}

TEST(TempDir, KeptStaysBehindForALook) {
  fs::path where;
  {
    TempDir temp;
    where = temp.Path();
    std::ofstream(temp / "take.mid") << "MThd";
    temp.Keep();
  }
  EXPECT_EQ(namesIn(where), std::vector<std::string>{"take.mid"});
  // Keep stopped the destructor from removing it, so the test cleans up itself.
  fs::remove_all(where);
}

}  // namespace
}  // namespace veltro::testing
