#pragma once
// The standard folders on Linux, by the XDG Base Directory rules and the user's
// user-dirs.dirs: $XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_CACHE_HOME, $XDG_STATE_HOME and
// $XDG_RUNTIME_DIR where set to an absolute path, else their defaults under $HOME; the user's
// folders (desktop, downloads, ...) from $XDG_CONFIG_HOME/user-dirs.dirs. The application's own
// folders lie under the application identifier: data, local data and config under the data and
// config homes, cache under the cache home, and the log folder beside the log file
// (<data home>/<identifier>/logs).

#include <functional>
#include <optional>
#include <string>

#include "lib/operations/standard_folders.hpp"

namespace parlevo::platform::desktop {

struct XdgEnvironment {
  // An environment variable's value, if set.
  std::function<std::optional<std::string>(const std::string&)> variable;
  // A text file's content, if it can be read (user-dirs.dirs).
  std::function<std::optional<std::string>(const std::string&)> read_file;
  std::string app_identifier;
};

// The home folder of the process's user account in the password database, for when $HOME is
// not set.
std::optional<std::string> account_home();

// The process's own environment and files.
XdgEnvironment process_environment(std::string app_identifier);

class XdgFolders final : public StandardFolders {
 public:
  explicit XdgFolders(XdgEnvironment environment) : environment_(std::move(environment)) {}

  Expected<std::string> folder(std::string_view name) const override;
  std::vector<std::string> names() const override;

 private:
  Expected<std::string> home() const;
  // An XDG base folder: the variable when it holds an absolute path, else home + fallback.
  Expected<std::string> base(const char* variable, const char* fallback) const;
  // A user folder named XDG_<key>_DIR in user-dirs.dirs.
  Expected<std::string> user_folder(std::string_view name, const char* key) const;

  XdgEnvironment environment_;
};

// The value of XDG_<key>_DIR in a user-dirs.dirs text: a double-quoted path that is absolute or
// starts with "$HOME", with backslash escapes. None when absent or malformed.
std::optional<std::string> user_dirs_entry(std::string_view text, std::string_view key,
                                           std::string_view home);

}  // namespace parlevo::platform::desktop
