/*
 * Tells whether the running executable came from a Debian package by looking for its resolved path
 * in that package's dpkg file list.
 */
#include "lib/platform/linux/installed_package.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace parlevo::platform::desktop {

std::optional<std::string> installed_package_kind(std::string_view executable,
                                                  std::string_view package,
                                                  std::string_view dpkg_admin_folder) {
  // An empty path would match an empty line in the list.
  if (executable.empty())
    return std::nullopt;
  // The package's file list: one absolute path a line.
  std::ifstream files(fmt::format("{}/info/{}.list", dpkg_admin_folder, package));
  // With package "p" the list read is "<folder>/info/p.list"; a list that cannot be opened ends
  // the loop at once, giving none.
  for (std::string line; std::getline(files, line);) {
    if (line == executable)
      return "deb";
  }
  return std::nullopt;
}

std::string running_executable() {
  std::error_code error;
  const auto path = std::filesystem::canonical("/proc/self/exe", error);
  // An empty result makes installed_package_kind answer none.
  return error ? std::string() : path.string();
}

}  // namespace parlevo::platform::desktop
