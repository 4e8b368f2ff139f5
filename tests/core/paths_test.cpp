/*
 * Checks the POSIX path helpers and the Linux XDG folder lookup against fixed tables. The
 * posix_paths functions work on strings alone: each PathCase row runs one input through base_name,
 * folder_name, extension, normalize and is_absolute, and further tests cover suffix stripping,
 * join and resolve from a fixed working folder. XdgFolders is built from an XdgEnvironment made of
 * a variable lookup, a file lookup and an application id, so the tests feed it in-memory maps
 * instead of the real environment and disk. folder_or_error turns each folder result into one
 * string, so a single table can hold both paths and error messages.
 */
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "lib/operations/posix_paths.hpp"
#include "lib/platform/linux/xdg_folders.hpp"

namespace parlevo {
namespace {

namespace paths = posix_paths;

// One odd input and what each operation makes of it.
struct PathCase {
  std::string path;
  std::string base_name;
  std::string folder_name;
  std::string extension;
  // Normalizing collapses repeated slashes and resolves . and .. segments but keeps a trailing
  // slash ("a/" stays "a/").
  std::string normalized;
  // True only for a leading slash; the backslash in "a\\b.c" is an ordinary character.
  bool absolute;
};

// Notable rows: an empty path gives "." for the base name, folder name and normalized form; any
// run of leading slashes collapses to "/"; a leading-dot name like .profile or a trailing dot has
// no extension, yet "..profile" gives "profile". folder_name does not resolve .., so "/日本/語/.." is
// kept. Normalizing keeps .. that climbs above a relative start ("a/../.." gives "..") but stops
// at the root for absolute paths ("/../a/.." gives "/").
TEST(PosixPaths, OddInputsFollowThePosixRules) {
  const PathCase cases[] = {
      {"", ".", ".", "", ".", false},
      {".", ".", ".", "", ".", false},
      {"..", "..", ".", "", "..", false},
      {"/", "/", "/", "", "/", true},
      {"//", "/", "/", "", "/", true},
      {"///a//b///", "b", "///a", "", "/a/b/", true},
      {"a", "a", ".", "", "a", false},
      {"a/", "a", ".", "", "a/", false},
      {"/a", "a", "/", "", "/a", true},
      {"//a", "a", "/", "", "/a", true},
      {"a//b", "b", "a", "", "a/b", false},
      {"/usr/lib/", "lib", "/usr", "", "/usr/lib/", true},
      {"a/b.tar.gz", "b.tar.gz", "a", "gz", "a/b.tar.gz", false},
      {"a/.profile", ".profile", "a", "", "a/.profile", false},
      {"a/..profile", "..profile", "a", "profile", "a/..profile", false},
      {"a/name.", "name.", "a", "", "a/name.", false},
      {"a.d/b", "b", "a.d", "", "a.d/b", false},
      {"./a/./b/.", ".", "./a/./b", "", "a/b", false},
      {"a/../..", "..", "a/..", "", "..", false},
      {"../a/../../b", "b", "../a/../..", "", "../../b", false},
      {"/../a/..", "..", "/../a", "", "/", true},
      {"/a/b/../../..", "..", "/a/b/../..", "", "/", true},
      {"a/..", "..", "a", "", ".", false},
      {"a/../", "..", "a", "", "./", false},
      {"Ünïcødé/файл.тxt", "файл.тxt", "Ünïcødé", "тxt", "Ünïcødé/файл.тxt", false},
      {"/日本/語/../文書.md", "文書.md", "/日本/語/..", "md", "/日本/文書.md", true},
      {" a /b c", "b c", " a ", "", " a /b c", false},
      {"a\\b.c", "a\\b.c", ".", "c", "a\\b.c", false},
  };
  for (const auto& c : cases) {
    // Five checks share each row, so the trace names the input on every failure.
    SCOPED_TRACE("path \"" + c.path + "\"");
    EXPECT_EQ(paths::base_name(c.path), c.base_name);
    EXPECT_EQ(paths::folder_name(c.path), c.folder_name);
    EXPECT_EQ(paths::extension(c.path), c.extension);
    EXPECT_EQ(paths::normalize(c.path), c.normalized);
    EXPECT_EQ(paths::is_absolute(c.path), c.absolute);
  }
}

// Trailing slashes go first ("/a/b.txt/" gives "b"), and the suffix is removed only when the name
// is strictly longer than it, so ".txt" and "b.txt" stay whole.
TEST(PosixPaths, ASuffixIsRemovedOnlyFromALongerName) {
  EXPECT_EQ(paths::base_name("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(paths::base_name("/a/b.txt/", ".txt"), "b");
  EXPECT_EQ(paths::base_name("/a/.txt", ".txt"), ".txt");
  EXPECT_EQ(paths::base_name("/a/b.txt", "b.txt"), "b.txt");
  EXPECT_EQ(paths::base_name("/a/b.txt", ".md"), "b.txt");
  EXPECT_EQ(paths::base_name("/", "/"), "/");
}

// join keeps a later part's leading slash as a mere separator ("a","/b" gives "a/b"), while
// resolve starts again at the last absolute part ("/b"). resolve also drops trailing slashes, and
// .. stops at the root: "/x","..","..","y" gives /x, then /, then /, then /y.
TEST(PosixPaths, JoiningAndResolving) {
  using Parts = std::vector<std::string>;
  const struct {
    Parts parts;
    std::string joined;
    std::string resolved;  // from the working folder /work/dir
  } cases[] = {
      {{}, ".", "/work/dir"},
      {{""}, ".", "/work/dir"},
      {{"a", "b"}, "a/b", "/work/dir/a/b"},
      {{"a/", "/b/", ""}, "a/b/", "/b"},
      {{"/a", "b", "../c"}, "/a/c", "/a/c"},
      {{"a", "/b"}, "a/b", "/b"},
      {{"/x", "..", "..", "y"}, "/y", "/y"},
      {{"..", "..", ".."}, "../../..", "/"},
      {{"ä", "ö/ü"}, "ä/ö/ü", "/work/dir/ä/ö/ü"},
      {{"a", ".", "./"}, "a/", "/work/dir/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.parts));
    EXPECT_EQ(paths::join(c.parts), c.joined);
    EXPECT_EQ(paths::resolve(c.parts, "/work/dir"), c.resolved);
  }
}

// The environment of one user: variables and files.
platform::desktop::XdgEnvironment environment(std::map<std::string, std::string> variables,
                                              std::map<std::string, std::string> files = {}) {
  // Both lambdas capture their map by copy, so the environment keeps its data after the argument
  // maps are gone; nullopt stands for an unset variable or an absent file.
  return {[variables](const std::string& name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            return found == variables.end() ? std::nullopt : std::optional(found->second);
          },
          [files](const std::string& path) -> std::optional<std::string> {
            const auto found = files.find(path);
            return found == files.end() ? std::nullopt : std::optional(found->second);
          },
          "com.example.app"};
}

// A found folder is returned as it is; a failure gets an "error: " prefix so the two can be told
// apart in one expected string.
std::string folder_or_error(const StandardFolders& folders, std::string_view name) {
  const auto folder = folders.folder(name);
  return folder ? *folder : "error: " + folder.error();
}

TEST(XdgFolders, BaseFoldersComeFromTheVariablesOrTheirDefaults) {
  const platform::desktop::XdgFolders defaults(environment({{"HOME", "/home/u/"}}));
  const platform::desktop::XdgFolders set(environment({{"HOME", "/home/u"},
                                                       {"XDG_DATA_HOME", "/d//data/"},
                                                       {"XDG_CONFIG_HOME", "/c"},
                                                       {"XDG_CACHE_HOME", "relative/cache"},
                                                       {"XDG_RUNTIME_DIR", "/run/user/7"},
                                                       {"TMPDIR", "/var/tmp/"}}));
  const struct {
    const char* name;
    std::string by_default;
    std::string when_set;
  } cases[] = {
      {"home", "/home/u", "/home/u"},
      {"data", "/home/u/.local/share", "/d/data"},
      {"localData", "/home/u/.local/share", "/d/data"},
      {"config", "/home/u/.config", "/c"},
      // A relative value is invalid and ignored.
      {"cache", "/home/u/.cache", "/home/u/.cache"},
      {"font", "/home/u/.local/share/fonts", "/d/data/fonts"},
      {"executable", "/home/u/.local/bin", "/home/u/.local/bin"},
      {"appData", "/home/u/.local/share/com.example.app", "/d/data/com.example.app"},
      {"appLocalData", "/home/u/.local/share/com.example.app", "/d/data/com.example.app"},
      {"appConfig", "/home/u/.config/com.example.app", "/c/com.example.app"},
      {"appCache", "/home/u/.cache/com.example.app", "/home/u/.cache/com.example.app"},
      {"appLog", "/home/u/.local/share/com.example.app/logs", "/d/data/com.example.app/logs"},
      {"temp", "/tmp", "/var/tmp"},
      {"runtime", "error: there is no runtime folder: $XDG_RUNTIME_DIR is not an absolute path",
       "/run/user/7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_or_error(defaults, c.name), c.by_default) << c.name;
    EXPECT_EQ(folder_or_error(set, c.name), c.when_set) << c.name;
  }
}

// The file is read from the config home, here /cfg/user-dirs.dirs. Quoted values may hold spaces
// and an escaped quote, $HOME is expanded at the start, and a later line for the same key, even an
// indented one, replaces an earlier one. An unquoted value, a relative value, a value starting
// $HOMEX and a value equal to $HOME all count as not set.
TEST(XdgFolders, UserFoldersComeFromUserDirsDirs) {
  const std::string user_dirs = R"(# written by xdg-user-dirs-update
XDG_DESKTOP_DIR="$HOME/Schreibtisch"
XDG_DOWNLOAD_DIR="$HOME/Downloads/"
XDG_DOCUMENTS_DIR="/srv/docs with space"
XDG_MUSIC_DIR="$HOME/Mu\"sik"
XDG_PICTURES_DIR="$HOME"
XDG_VIDEOS_DIR=$HOME/unquoted
XDG_TEMPLATES_DIR="relative/Vorlagen"
XDG_PUBLICSHARE_DIR="$HOMEX/Öffentlich"
  XDG_DOWNLOAD_DIR="$HOME/Später"
)";
  const platform::desktop::XdgFolders folders(environment(
      {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}, {{"/cfg/user-dirs.dirs", user_dirs}}));
  // Builds the exact message for a folder whose key is missing from the file.
  const auto not_set = [](const char* name, const char* key) {
    return fmt::format("error: this user has no {} folder: XDG_{}_DIR is not set in user-dirs.dirs",
                       name, key);
  };
  const std::pair<const char*, std::string> cases[] = {
      {"desktop", "/home/u/Schreibtisch"},
      {"download", "/home/u/Später"},  // the last assignment counts
      {"document", "/srv/docs with space"},
      {"audio", "/home/u/Mu\"sik"},
      {"picture", not_set("picture", "PICTURES")},  // set to $HOME: switched off
      {"video", not_set("video", "VIDEOS")},
      {"template", not_set("template", "TEMPLATES")},
      {"public", not_set("public", "PUBLICSHARE")},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(folder_or_error(folders, name), expected) << name;

  // No file at all: only the desktop has a default.
  const platform::desktop::XdgFolders without_file(environment({{"HOME", "/home/u"}}));
  // Without the file only the desktop falls back to HOME/Desktop, while download reports that it
  // is not set.
  EXPECT_EQ(folder_or_error(without_file, "desktop"), "/home/u/Desktop");
  EXPECT_EQ(folder_or_error(without_file, "download"), not_set("download", "DOWNLOAD"));
}

// names() lists 22 names, and each of them is known even where the lookup fails for another
// reason. Names are matched exactly, and the refusal lists every known name joined with ", ". A
// relative HOME makes folders that depend on it fail with the home-folder error.
TEST(XdgFolders, UnknownNamesAndAMissingHomeAreRefused) {
  const platform::desktop::XdgFolders folders(environment({{"HOME", "/home/u"}}));
  const auto known = folders.names();
  EXPECT_EQ(known.size(), 22u);
  for (const auto& name : known) {
    const auto folder = folders.folder(name);
    EXPECT_TRUE(folder || !folder.error().starts_with("unknown")) << name;
  }
  for (const char* name : {"", "Home", "downloads", "appdata", "resource", "../home"}) {
    const auto folder = folders.folder(name);
    ASSERT_FALSE(folder) << name;
    EXPECT_EQ(folder.error(), fmt::format("unknown folder `{}`; the known folders are {}", name,
                                          fmt::join(known, ", ")));
  }
  const platform::desktop::XdgFolders homeless(environment({{"HOME", "relative"}}));
  EXPECT_EQ(folder_or_error(homeless, "appData"),
            "error: the home folder is unknown: $HOME is not an absolute path");
}

}  // namespace
}  // namespace parlevo
