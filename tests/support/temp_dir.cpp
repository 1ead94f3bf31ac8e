#include "temp_dir.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace veltro::testing {
namespace {

namespace fs = std::filesystem;

// "Suite.Name" of the running test, with what a file name cannot hold (the
// slashes of parameterised tests) replaced, short enough for any file system.
std::string testName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "";
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return name.substr(0, 120);
}

// A separate function: a constructor cannot hold the ASSERTs' return.
void makeFolder(fs::path& made) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  ASSERT_FALSE(ec) << "no temporary folder: " << ec.message();
  const std::string name = testName();
  std::string tmpl = (base / ("veltro-" + (name.empty() ? "" : name + "-") + "XXXXXX")).string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << "cannot make a folder like " << tmpl;
  made = tmpl;
}

}  // namespace

TempDir::TempDir() { makeFolder(path_); }

TempDir::~TempDir() {
  if (path_.empty() || keep_) return;
  // remove_all cannot empty a folder it may not write or list; give every
  // folder back to its owner first. A link is left alone, not its target.
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    ec.clear();
  }
  fs::remove_all(path_, ec);
}

}  // namespace veltro::testing
