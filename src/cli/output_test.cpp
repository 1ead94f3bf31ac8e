/*
 * Tests the output check, the fallback names and SaveTake against a real temporary folder and a
 * fake writer. OutputFolder builds paths inside the test folder, lists its entries sorted, and
 * reads or writes whole files. After each check, the listing shows that no probe file was left
 * behind. FakeWriter notes every path it is asked to write and fails the chosen ones, so the order
 * in which SaveTake tries paths, and where it stops, can be checked without real exports.
 */
#include "cli/output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "temp_dir.hpp"
#include "unprivileged.hpp"

namespace veltro::cli {
namespace {

namespace fs = std::filesystem;

class OutputFolder : public veltro::testing::TempDirTest {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // Sorted so that comparisons do not depend on the order the folder yields its entries.
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
};

TEST_F(OutputFolder, AWritableFolderPassesAndKeepsNoProbeBehind) {
  EXPECT_TRUE(CheckOutputWritable(path("take.mid")).has_value());
  // An empty folder shows that the mkstemp probe was unlinked after it was closed.
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(OutputFolder, AnExistingOutputIsNeitherClobberedNorRefused) {
  write(path("take.mid"), "earlier take");
  EXPECT_TRUE(CheckOutputWritable(path("take.mid")).has_value());
  // The probe gets a fresh name beside the output, so an existing output is neither opened nor
  // changed.
  EXPECT_EQ(read(path("take.mid")), "earlier take");
  EXPECT_EQ(entries(), std::vector<std::string>{"take.mid"});
}

TEST_F(OutputFolder, PathsThatCannotBeWrittenAreRefusedWithTheReason) {
  fs::create_directory(path("sub"));
  write(path("file"), "x");
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  std::string deep = path("");
  while (deep.size() < 5000) deep += std::string(200, 'd') + "/";
  // "sub" and "sub/" both stat as an existing folder; "gone/" does not exist, so only its trailing
  // slash makes it a folder name; a 300-character last name is too long on its own.
  const std::pair<std::string, std::string> cases[] = {
      {path("missing/take.mid"), "no such file or directory"},
      {path("file/take.mid"), "not a directory"},
      {path("sub"), "it is a folder"},
      {path("sub/"), "it is a folder"},
      {path("gone/"), "it names a folder"},
      {path("pipe"), "it is not a regular file"},
      {path(std::string(300, 'n') + ".mid"), "file name too long"},
      {deep + "take.mid", "file name too long"},
  };
  for (const auto& [p, why] : cases) {
    auto st = CheckOutputWritable(p);
    ASSERT_FALSE(st.has_value()) << p;
    EXPECT_EQ(st.error().Text(), "cannot write \"" + p + "\": " + why);
  }
  // Only the three entries made for the test remain, so no refused check left a probe.
  EXPECT_EQ(entries(), (std::vector<std::string>{"file", "pipe", "sub"}));
}

TEST_F(OutputFolder, AFolderWithoutWritePermissionIsRefused) {
  fs::create_directory(path("ro"));
  const std::string got = veltro::testing::AsUnprivileged({dir_}, [&] {
    // The owner keeps read and execute but loses write, so the probe cannot be created in the
    // folder.
    fs::permissions(path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    auto st = CheckOutputWritable(path("ro/take.mid"));
    return st ? std::string("no error") : st.error().Text();
  });
  EXPECT_EQ(got, "cannot write \"" + path("ro/take.mid") + "\": permission denied");
}

// Fills std::tm with its own offsets: at(2024, 1, 31, ...) gives tm_year 124 and tm_mon 0, which
// strftime turns back into 20240131.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FallbackPaths, BesideTheOutputThenInTheTemporaryFolder) {
  // A one-digit second shows the zero padding of %S: 5 becomes "05" in 235905.
  const std::tm when = at(2024, 1, 31, 23, 59, 5);
  using V = std::vector<std::string>;
  EXPECT_EQ(FallbackPaths("take.mid", when, "/tmp"),
            (V{"take.recovered-20240131-235905.mid", "/tmp/take.recovered-20240131-235905.mid"}));
  // The upper-case ".MIDI" is stripped because the suffix test lowers each letter; a tempDir that
  // already ends in a slash gets no second one.
  EXPECT_EQ(FallbackPaths("/home/me/songs/Song.MIDI", when, "/var/tmp/"),
            (V{"/home/me/songs/Song.recovered-20240131-235905.mid", "/var/tmp/Song.recovered-20240131-235905.mid"}));
  // A name without an extension keeps all of it as the stem.
  EXPECT_EQ(FallbackPaths("out/take", when, "/tmp"),
            (V{"out/take.recovered-20240131-235905.mid", "/tmp/take.recovered-20240131-235905.mid"}));
  // Only the last extension goes, so "a.b.mid" keeps "a.b"; an empty tempDir falls back to /tmp.
  EXPECT_EQ(FallbackPaths("a.b.mid", when, ""),
            (V{"a.b.recovered-20240131-235905.mid", "/tmp/a.b.recovered-20240131-235905.mid"}));
  // ".mid" alone leaves an empty stem, which becomes "take".
  EXPECT_EQ(FallbackPaths("dir/.mid", when, "/tmp"),
            (V{"dir/take.recovered-20240131-235905.mid", "/tmp/take.recovered-20240131-235905.mid"}));
  // A name too long to create gives way to a short one.
  const std::string tooLong(300, 'n');
  // The 300-character stem is over the 100-character limit, so "take" replaces it in both places.
  EXPECT_EQ(FallbackPaths("out/" + tooLong + ".mid", when, "/tmp"),
            (V{"out/take.recovered-20240131-235905.mid", "/tmp/take.recovered-20240131-235905.mid"}));
  // An output that is already in the temporary folder has one place to go.
  EXPECT_EQ(FallbackPaths("/tmp/x.mid", when, "/tmp"), (V{"/tmp/x.recovered-20240131-235905.mid"}));
}

// A writer that fails for the paths it is told to, and notes every call.
struct FakeWriter {
  // The paths whose write returns an error; all others succeed.
  std::set<std::string> failing;
  // Every path passed to the writer, in call order, including the ones that failed.
  std::vector<std::string> calls;
  WriteFunc Func() {
    // The lambda captures this, so the FakeWriter must outlive the function it hands out.
    return [this](const std::string& p) -> Status {
      calls.push_back(p);
      if (failing.count(p)) return Fail("cannot write to " + p);
      return Ok();
    };
  }
};

TEST(SaveTake, TheOutputWhenItCanBeWritten) {
  FakeWriter w;
  const SaveOutcome got = SaveTake("take.mid", {"fb1.mid", "fb2.mid"}, w.Func());
  EXPECT_EQ(got.Path, "take.mid");
  EXPECT_FALSE(got.OutputError.has_value());
  EXPECT_TRUE(got.FallbackErrors.empty());
  // After the output succeeds, no fallback is even tried.
  EXPECT_EQ(w.calls, std::vector<std::string>{"take.mid"});
}

TEST(SaveTake, TheFirstFallbackThatTakesItWhenTheOutputFails) {
  // Aggregate order: the failing set first, then an empty call log.
  FakeWriter w{{"take.mid", "fb1.mid"}, {}};
  const SaveOutcome got = SaveTake("take.mid", {"fb1.mid", "fb2.mid"}, w.Func());
  EXPECT_EQ(got.Path, "fb2.mid");
  ASSERT_TRUE(got.OutputError.has_value());
  EXPECT_EQ(got.OutputError->Text(), "cannot write to take.mid");
  ASSERT_EQ(got.FallbackErrors.size(), 1u);
  EXPECT_EQ(got.FallbackErrors[0].Text(), "cannot write to fb1.mid");
  // Output first, then each fallback in order, stopping at the first one that succeeds.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"take.mid", "fb1.mid", "fb2.mid"}));
}

TEST(SaveTake, NowhereWhenEveryPathFails) {
  FakeWriter w{{"take.mid", "fb1.mid", "fb2.mid"}, {}};
  const SaveOutcome got = SaveTake("take.mid", {"fb1.mid", "fb2.mid"}, w.Func());
  // An empty Path is how SaveOutcome reports that the take went nowhere; every error stays, one
  // per fallback.
  EXPECT_EQ(got.Path, "");
  EXPECT_TRUE(got.OutputError.has_value());
  EXPECT_EQ(got.FallbackErrors.size(), 2u);
}

TEST_F(OutputFolder, AnExistingFallbackIsPassedOverNotReplaced) {
  write(path("fb1.mid"), "an earlier recovered take");
  FakeWriter w{{"take.mid"}, {}};
  // Only fb1 exists on disk; SaveTake's existence check uses lstat, so the fake paths of the other
  // tests pass it.
  const SaveOutcome got = SaveTake("take.mid", {path("fb1.mid"), path("fb2.mid")}, w.Func());
  EXPECT_EQ(got.Path, path("fb2.mid"));
  // The existing fallback is skipped without a call to the writer and without an entry in
  // FallbackErrors.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"take.mid", path("fb2.mid")}));
  EXPECT_EQ(read(path("fb1.mid")), "an earlier recovered take");
}

}  // namespace
}  // namespace veltro::cli
