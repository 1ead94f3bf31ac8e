#pragma once

#include <filesystem>

#include <gtest/gtest.h>

namespace veltro::testing {

// A fresh, empty folder under the system's temporary folder, removed with
// everything in it when the object goes, sub-folders the test made read-only
// included. Its name carries the running test's name, so a folder left behind
// by a crash says whose it was.
class TempDir {
 public:
  // Fails the running test fatally when the folder cannot be made; as a
  // fixture member that keeps the test body from running.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Leaves the folder behind, for a look after a failure.
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// For tests that need a folder of their own and nothing else: dir_.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir temp_;
  std::filesystem::path dir_ = temp_.Path();
};

}  // namespace veltro::testing
