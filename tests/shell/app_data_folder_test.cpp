// The local application-data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share.

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "lib/platform/window_shell.hpp"

namespace parlevo::platform {
namespace {

// Sets (or, for null, unsets) one environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedVariable() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct FolderCase {
  const char* xdg_data_home;
  const char* home;
  const char* folder;

  friend void PrintTo(const FolderCase& c, std::ostream* out) {
    *out << "XDG_DATA_HOME=" << (c.xdg_data_home ? c.xdg_data_home : "(unset)");
  }
};

class LocalAppDataFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(LocalAppDataFolder, FollowsTheXdgRules) {
  const ScopedVariable data_home("XDG_DATA_HOME", GetParam().xdg_data_home);
  const ScopedVariable home("HOME", GetParam().home);
  const auto folder = local_app_data_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, LocalAppDataFolder,
    ::testing::Values(FolderCase{"/data/home", "/home/ana", "/data/home"},
                      FolderCase{nullptr, "/home/ana", "/home/ana/.local/share"},
                      FolderCase{"", "/home/ana", "/home/ana/.local/share"},
                      // A relative value is invalid and ignored.
                      FolderCase{"data", "/home/ana", "/home/ana/.local/share"}));

}  // namespace
}  // namespace parlevo::platform
