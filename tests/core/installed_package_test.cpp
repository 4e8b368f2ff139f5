/*
 * Checks installed_package_kind against a private dpkg admin directory made for each test process.
 * SetUp writes one file list under info, the table test sends executable paths and package names
 * through it, and TearDown deletes the directory again.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/platform/linux/installed_package.hpp"

namespace parlevo {
namespace {

using platform::desktop::installed_package_kind;

// A dpkg database of its own, holding only the file list of the package "parlevo".
class InstalledPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps parallel test processes apart. The remove_all clears a
    // directory that a crashed earlier run left behind.
    admin_ =
        std::filesystem::temp_directory_path() / ("parlevo-dpkg-" + std::to_string(::getpid()));
    std::filesystem::remove_all(admin_);
    std::filesystem::create_directories(admin_ / "info");
    // One absolute path per line, directories included, as in a dpkg list file.
    std::ofstream(admin_ / "info" / "parlevo.list") << "/.\n/usr\n/usr/bin\n/usr/bin/parlevo\n"
                                                       "/usr/share/doc/parlevo/copyright\n";
  }
  void TearDown() override { std::filesystem::remove_all(admin_); }

  std::filesystem::path admin_;
};

TEST_F(InstalledPackageTest, OnlyAnExecutableThatThePackageListsIsFromIt) {
  const struct {
    const char* executable;
    const char* package;
    std::optional<std::string> kind;
  } cases[] = {
      {"/usr/bin/parlevo", "parlevo", "deb"},
      {"/work/build/dev/parlevo", "parlevo", std::nullopt},
      {"/usr/bin/parlevo-old", "parlevo", std::nullopt},
      {"/usr/bin/parl", "parlevo", std::nullopt},
      {"", "parlevo", std::nullopt},
      {"/usr/bin/parlevo", "another", std::nullopt},  // no such package
  };
  // Only the exact listed path gives "deb". A longer name, a shorter prefix, an empty path and a
  // package with no list all give nullopt.
  for (const auto& c : cases)
    EXPECT_EQ(installed_package_kind(c.executable, c.package, admin_.string()), c.kind)
        << c.executable << " in " << c.package;
  // An admin directory that does not exist gives nullopt, not an error.
  EXPECT_EQ(installed_package_kind("/usr/bin/parlevo", "parlevo", (admin_ / "none").string()),
            std::nullopt);
}

}  // namespace
}  // namespace parlevo
