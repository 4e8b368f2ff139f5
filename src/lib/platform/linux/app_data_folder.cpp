// The user's local application-data folder on Linux: $XDG_DATA_HOME, or ~/.local/share when it
// is unset. A relative $XDG_DATA_HOME is invalid by the XDG base-directory rules and ignored.

#include <cstdlib>

#include "lib/platform/linux/xdg_folders.hpp"
#include "lib/platform/window_shell.hpp"

namespace parlevo::platform {
namespace {

std::filesystem::path absolute_or_empty(const char* value) {
  if (!value || !*value)
    return {};
  std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path();
}

std::filesystem::path home_folder() {
  if (auto home = absolute_or_empty(std::getenv("HOME")); !home.empty())
    return home;
  // No usable $HOME: the user's entry in the password database.
  if (const auto account = desktop::account_home())
    return absolute_or_empty(account->c_str());
  return {};
}

}  // namespace

Expected<std::filesystem::path> local_app_data_folder() {
  if (auto data_home = absolute_or_empty(std::getenv("XDG_DATA_HOME")); !data_home.empty())
    return data_home;
  const auto home = home_folder();
  if (home.empty())
    return fail("the user's home folder is unknown: neither XDG_DATA_HOME nor HOME is set");
  return home / ".local" / "share";
}

}  // namespace parlevo::platform
