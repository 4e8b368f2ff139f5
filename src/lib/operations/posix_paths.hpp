#pragma once
// Paths taken apart and put together by the POSIX rules, on the text alone: nothing here looks
// at the file system. A path is a byte string; "/" separates its components, any number of
// slashes counts as one, and a leading slash makes it absolute. Names in any script pass
// through untouched.

#include <string>
#include <string_view>
#include <vector>

namespace parlevo::posix_paths {

// The last component, trailing slashes ignored: "/a/b/" -> "b", "/" -> "/", "" -> ".". A given
// `suffix` is removed when the component ends with it and is more than it ("a.txt", ".txt").
std::string base_name(std::string_view path, std::string_view suffix = {});

// Everything before the last component: "/a/b/" -> "/a", "a" -> ".", "/" -> "/", "" -> ".".
std::string folder_name(std::string_view path);

// The last component's extension without its dot: "a/b.tar.gz" -> "gz". None ("") for a name
// without a dot, one that starts with its only dot (".profile"), one that ends with a dot,
// "." and "..".
std::string extension(std::string_view path);

bool is_absolute(std::string_view path);

// Removes "." components and repeated slashes, and folds "name/.." pairs. ".." at the root
// stays at the root; leading ".." of a relative path are kept. A trailing slash is kept. The
// empty path becomes ".".
std::string normalize(std::string_view path);

// The parts joined by single slashes, then normalised. Empty parts are skipped; an absolute
// part in the middle is joined like any other. No parts at all give ".".
std::string join(const std::vector<std::string>& parts);

// The absolute path that the parts name, read from right to left until one is absolute and
// put in front of `working_folder` (absolute) otherwise; normalised, without a trailing slash.
std::string resolve(const std::vector<std::string>& parts, std::string_view working_folder);

}  // namespace parlevo::posix_paths
