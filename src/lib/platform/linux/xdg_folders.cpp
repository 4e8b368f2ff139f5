/*
 * Resolves named folders such as "home", "download" or "appConfig" to absolute paths by the XDG
 * base-directory and user-dirs rules. Every lookup goes through an XdgEnvironment, whose variable
 * and file-reading functions process_environment binds to the real process. XdgFolders::folder
 * dispatches on the name: base folders come from an XDG variable or a fallback under home, and
 * user folders are read from user-dirs.dirs in the config folder. Every path it returns passes
 * through folder_path, and a failure carries a message instead of a path.
 */
#include "lib/platform/linux/xdg_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/operations/posix_paths.hpp"

namespace parlevo::platform::desktop {
namespace {

// The user folders of user-dirs.dirs: the page's name and the file's key.
struct UserFolder {
  // This is the name the page asks for, which XdgFolders::folder matches against.
  std::string_view name;
  // The key is spliced into the variable's name, so "MUSIC" looks up XDG_MUSIC_DIR.
  const char* key;
};
constexpr std::array user_folders{
    UserFolder{"audio", "MUSIC"},        UserFolder{"desktop", "DESKTOP"},
    UserFolder{"document", "DOCUMENTS"}, UserFolder{"download", "DOWNLOAD"},
    UserFolder{"picture", "PICTURES"},   UserFolder{"public", "PUBLICSHARE"},
    UserFolder{"template", "TEMPLATES"}, UserFolder{"video", "VIDEOS"},
};

// Together with user_folders, this makes up the list that names() reports; folder() must handle
// each entry.
constexpr std::array other_folders{
    std::string_view("appCache"),     std::string_view("appConfig"), std::string_view("appData"),
    std::string_view("appLocalData"), std::string_view("appLog"),    std::string_view("cache"),
    std::string_view("config"),       std::string_view("data"),      std::string_view("executable"),
    std::string_view("font"),         std::string_view("home"),      std::string_view("localData"),
    std::string_view("runtime"),      std::string_view("temp"),
};

// A folder's path as it is given out: normalised, without a trailing slash.
std::string folder_path(std::string_view path) {
  std::string normal = posix_paths::normalize(path);
  // The size check keeps the root "/" whole, while "/home/a/" becomes "/home/a".
  if (normal.size() > 1 && normal.back() == '/')
    normal.pop_back();
  return normal;
}

std::string under(std::string_view folder, std::string_view name) {
  // Example: under("/home/a/.config", "user-dirs.dirs") gives "/home/a/.config/user-dirs.dirs".
  return folder_path(posix_paths::join({std::string(folder), std::string(name)}));
}

// Joins a base folder's result with a sub-path, keeping a failure as it is.
Expected<std::string> below(Expected<std::string> folder, std::string_view name) {
  // A failure passes through unchanged, so the nested calls in folder() keep the innermost
  // message.
  if (!folder)
    return folder;
  return under(*folder, name);
}

}  // namespace

std::optional<std::string> account_home() {
  // The buffer has a fixed size; an entry too long for it makes getpwuid_r fail, which ends in
  // nullopt like any other failure.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A uid with no entry, or an entry without a home folder, gives nullopt.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

XdgEnvironment process_environment(std::string app_identifier) {
  // The lookup reads the real environment; only HOME has a fallback, to the password database,
  // when it is unset.
  return {[](const std::string& name) -> std::optional<std::string> {
            if (const char* value = std::getenv(name.c_str()))
              return std::string(value);
            if (name != "HOME")
              return std::nullopt;
            // No $HOME: the account's home folder.
            return account_home();
          },
          [](const std::string& path) -> std::optional<std::string> {
            // A missing or unreadable file gives nullopt, which user_folder treats like a file
            // without the entry.
            std::ifstream file(path);
            if (!file)
              return std::nullopt;
            std::ostringstream text;
            text << file.rdbuf();
            return text.str();
          },
          std::move(app_identifier)};
}

std::optional<std::string> user_dirs_entry(std::string_view text, std::string_view key,
                                           std::string_view home) {
  // Example: key "DOWNLOAD" gives the prefix "XDG_DOWNLOAD_DIR=".
  const std::string prefix = fmt::format("XDG_{}_DIR=", key);
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    // The last line may lack a newline: npos is clamped to text.size(), and start then steps past
    // the end, which ends the loop.
    const auto end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Leading blanks are skipped; a blank line becomes empty and fails the prefix test.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with(prefix))
      continue;
    line.remove_prefix(prefix.size());
    // Trailing blanks and the carriage return of a CRLF file are removed, so the closing quote is
    // the last character.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    // Only double-quoted values count; a line with an unquoted value is skipped.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"')
      continue;
    line = line.substr(1, line.size() - 2);
    std::string value;
    // Example: "$HOME/Music" with home "/home/a" sets value to "/home/a" and leaves line as
    // "/Music", giving "/home/a/Music".
    if (line.starts_with("$HOME")) {
      value = home;
      line.remove_prefix(5);
      if (!line.empty() && line.front() != '/')
        continue;  // "$HOMEX" names no folder
    } else if (!line.starts_with('/')) {
      continue;  // the file's rules allow only $HOME-relative and absolute paths
    }
    // A backslash makes the next character literal, so \" adds a quote; a lone backslash at the
    // end is kept as it is.
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size())
        ++i;
      value += line[i];
    }
    found = folder_path(value);  // the last assignment counts, as in the shell
  }
  return found;
}

Expected<std::string> XdgFolders::home() const {
  // HOME must be set and absolute, and the path returned is normalised.
  const auto home = environment_.variable("HOME");
  if (!home || !posix_paths::is_absolute(*home))
    return fail("the home folder is unknown: $HOME is not an absolute path");
  return folder_path(*home);
}

// Example: with XDG_CACHE_HOME unset and HOME "/home/a", this gives "/home/a/.cache"; a relative
// XDG_CACHE_HOME such as "cache" gives the same.
Expected<std::string> XdgFolders::base(const char* variable, const char* fallback) const {
  // A relative path in the variable is invalid and ignored, as the XDG rules say.
  if (const auto value = environment_.variable(variable); value && posix_paths::is_absolute(*value))
    return folder_path(*value);
  return below(home(), fallback);
}

Expected<std::string> XdgFolders::user_folder(std::string_view name, const char* key) const {
  // Home and config are resolved first, so without a usable home even a folder that the file names
  // by an absolute path fails.
  const auto home_folder = home();
  if (!home_folder)
    return home_folder;
  const auto config = base("XDG_CONFIG_HOME", ".config");
  if (!config)
    return config;
  const auto text = environment_.read_file(under(*config, "user-dirs.dirs"));
  // A missing file or a missing key leaves entry empty.
  const auto entry = text ? user_dirs_entry(*text, key, *home_folder) : std::nullopt;
  // A folder set to the home folder itself is switched off.
  if (entry && *entry != *home_folder)
    return *entry;
  if (name == "desktop")
    return under(*home_folder, "Desktop");  // the one folder with a default
  // Without an entry, every user folder except the desktop fails.
  return fail(fmt::format("this user has no {} folder: XDG_{}_DIR is not set in user-dirs.dirs",
                          name, key));
}

Expected<std::string> XdgFolders::folder(std::string_view name) const {
  // The user folders are matched first; their names do not overlap the others.
  for (const auto& user : user_folders)
    if (name == user.name)
      return user_folder(name, user.key);

  const auto& identifier = environment_.app_identifier;
  if (name == "home")
    return home();
  // Both names give the same path, as appData and appLocalData do below.
  if (name == "data" || name == "localData")
    return base("XDG_DATA_HOME", ".local/share");
  if (name == "config")
    return base("XDG_CONFIG_HOME", ".config");
  if (name == "cache")
    return base("XDG_CACHE_HOME", ".cache");
  if (name == "font")
    return below(base("XDG_DATA_HOME", ".local/share"), "fonts");
  if (name == "executable")
    return below(home(), ".local/bin");
  if (name == "appData" || name == "appLocalData")
    return below(base("XDG_DATA_HOME", ".local/share"), identifier);
  if (name == "appConfig")
    return below(base("XDG_CONFIG_HOME", ".config"), identifier);
  if (name == "appCache")
    return below(base("XDG_CACHE_HOME", ".cache"), identifier);
  // Example: with XDG_DATA_HOME unset, home "/home/a" and identifier "app", the log folder is
  // "/home/a/.local/share/app/logs".
  if (name == "appLog")
    return below(below(base("XDG_DATA_HOME", ".local/share"), identifier), "logs");
  if (name == "runtime") {
    const auto runtime = environment_.variable("XDG_RUNTIME_DIR");
    if (!runtime || !posix_paths::is_absolute(*runtime))
      return fail("there is no runtime folder: $XDG_RUNTIME_DIR is not an absolute path");
    return folder_path(*runtime);
  }
  if (name == "temp") {
    const auto temp = environment_.variable("TMPDIR");
    // An unset or relative TMPDIR falls back to "/tmp", so this name never fails.
    return temp && posix_paths::is_absolute(*temp) ? folder_path(*temp) : "/tmp";
  }
  return fail(
      fmt::format("unknown folder `{}`; the known folders are {}", name, fmt::join(names(), ", ")));
}

std::vector<std::string> XdgFolders::names() const {
  // The list is rebuilt and sorted on each call, so the error message for an unknown name lists
  // the names alphabetically.
  std::vector<std::string> names(other_folders.begin(), other_folders.end());
  for (const auto& user : user_folders)
    names.emplace_back(user.name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace parlevo::platform::desktop
