/*
 * Implements POSIX path handling on string views, on the text alone. Three internal helpers trim
 * trailing slashes and pick out the last component, and base_name, folder_name and extension build
 * on them. normalize walks the components, join concatenates and then normalises, and resolve
 * builds on join.
 */
#include "lib/operations/posix_paths.hpp"

#include <algorithm>

namespace parlevo::posix_paths {
namespace {

bool only_slashes(std::string_view path) {
  // "///" counts as the root; the empty path does not, so callers handle it separately.
  return !path.empty() && path.find_first_not_of('/') == std::string_view::npos;
}

std::string_view without_trailing_slashes(std::string_view path) {
  // Stops at one character so "/" keeps its slash; "a//" becomes "a".
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  return path;
}

std::string_view last_component(std::string_view path) {
  path = without_trailing_slashes(path);
  const auto slash = path.rfind('/');
  // "/a/b/" trims to "/a/b" and gives "b"; a path without a slash is returned whole.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string base_name(std::string_view path, std::string_view suffix) {
  if (path.empty())
    return ".";
  if (only_slashes(path))
    return "/";
  std::string_view name = last_component(path);
  // Requiring the name to be longer: "a.txt" with ".txt" gives "a", but ".txt" stays ".txt".
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
    name.remove_suffix(suffix.size());
  return std::string(name);
}

std::string folder_name(std::string_view path) {
  if (only_slashes(path))
    return "/";
  path = without_trailing_slashes(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return ".";
  // The slashes before the last component are trimmed again: "a//b" gives "a//", then "a"; for
  // "/a" the prefix "/" is kept as it is.
  path = without_trailing_slashes(path.substr(0, slash + 1));
  return std::string(path);
}

std::string extension(std::string_view path) {
  const std::string_view name = last_component(path);
  const auto dot = name.rfind('.');
  // dot == 0 covers ".profile" and "."; a dot in last place covers "a." and "..".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
    return "";
  return std::string(name.substr(dot + 1));
}

bool is_absolute(std::string_view path) {
  return path.starts_with('/');
}

std::string normalize(std::string_view path) {
  if (path.empty())
    return ".";
  const bool absolute = is_absolute(path);
  const bool trailing_slash = path.back() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The `<=` lets the piece after the last slash be read, since find's npos is clamped to the
  // size; a trailing slash yields an empty piece, which is skipped. "a/./b/../c" keeps a, b, drops
  // b, keeps c: "a/c".
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".")
      continue;
    if (component == "..") {
      // ".." cancels the previous real component; with nothing to cancel it is dropped at an
      // absolute root and kept in a relative path, so "../../a" stays.
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(component);
      continue;
    }
    kept.push_back(component);
  }

  // "a/.." gives "." and "a/../" gives "./"; an absolute path with nothing kept becomes just "/".
  if (kept.empty() && !absolute)
    return trailing_slash ? "./" : ".";
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0)
      result += '/';
    result += kept[i];
  }
  if (trailing_slash && !kept.empty())
    result += '/';
  return result;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty())
      continue;
    if (!joined.empty())
      joined += '/';
    joined += part;
  }
  // No parts, or only empty ones, leave `joined` empty, which normalize turns into ".". {"a",
  // "/b"} gives "a//b", then "a/b".
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view working_folder) {
  std::vector<std::string> used;
  bool absolute = false;
  // Parts are taken from the right and each is inserted at the front, stopping after the first
  // absolute one: {"/x", "y", "/z", "w"} uses "/z", "w".
  for (auto part = parts.rbegin(); part != parts.rend() && !absolute; ++part) {
    if (part->empty())
      continue;
    used.insert(used.begin(), *part);
    absolute = is_absolute(*part);
  }
  // With no absolute part (also for no parts at all) the working folder goes first, so empty input
  // yields the normalised working folder.
  if (!absolute)
    used.insert(used.begin(), std::string(working_folder));
  std::string result = join(used);
  // join keeps a trailing slash from the last part; it is dropped here, but "/" alone stays.
  if (result.size() > 1 && result.back() == '/')
    result.pop_back();
  return result;
}

}  // namespace parlevo::posix_paths
