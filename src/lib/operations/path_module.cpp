/*
 * Registers the path module's operations. Each one reads its string arguments from the call and,
 * when one is missing or malformed, fails with the reader's error text; otherwise it hands the
 * strings to posix_paths. on_path wraps a function of a single `path` argument into an operation.
 * "resolve" uses the working folder given at construction, and "resolve_directory" looks folders
 * up through the StandardFolders reference, which must outlive the module.
 */
#include "lib/operations/path_module.hpp"

#include "lib/operations/posix_paths.hpp"

namespace parlevo {
namespace {

// An operation on one `path` argument.
template <class Function>
ShellModule::Operation on_path(Function function) {
  // The lambda holds its own copy of `function`, so the operation stays usable after on_path
  // returns.
  return [function](const OperationCall& call) -> OperationResult {
    const auto path = call.arguments.string("path");
    if (!path)
      return Failure{path.error()};
    return function(*path);
  };
}

}  // namespace

PathModule::PathModule(const StandardFolders& folders, std::string working_folder)
    : ShellModule("path"), folders_(folders), working_folder_(std::move(working_folder)) {
  // {path, ext?} -> the last component, without `ext` when it ends with it
  add("basename", [](const OperationCall& call) -> OperationResult {
    const auto path = call.arguments.string("path");
    if (!path)
      return Failure{path.error()};
    const auto suffix = call.arguments.optional_string("ext");
    if (!suffix)
      return Failure{suffix.error()};
    // An absent `ext` becomes the empty suffix, which base_name treats as no suffix at all.
    return posix_paths::base_name(*path, suffix->value_or(""));
  });
  add("dirname", on_path([](const std::string& path) { return posix_paths::folder_name(path); }));
  add("extname", on_path([](const std::string& path) { return posix_paths::extension(path); }));
  add("normalize", on_path([](const std::string& path) { return posix_paths::normalize(path); }));
  add("is_absolute",
      on_path([](const std::string& path) { return posix_paths::is_absolute(path); }));
  // {paths: [..]} -> one path
  add("join", [](const OperationCall& call) -> OperationResult {
    const auto paths = call.arguments.strings("paths");
    if (!paths)
      return Failure{paths.error()};
    return posix_paths::join(*paths);
  });
  add("resolve", [this](const OperationCall& call) -> OperationResult {
    const auto paths = call.arguments.strings("paths");
    if (!paths)
      return Failure{paths.error()};
    return posix_paths::resolve(*paths, working_folder_);
  });
  // {directory, path?} -> the folder's absolute path, with `path` joined to it
  add("resolve_directory", [this](const OperationCall& call) -> OperationResult {
    const auto name = call.arguments.string("directory");
    if (!name)
      return Failure{name.error()};
    const auto below = call.arguments.optional_string("path");
    if (!below)
      return Failure{below.error()};
    const auto folder = folders_.folder(*name);
    // A lookup failure goes through call.failure, so its text is prefixed with
    // "path|resolve_directory: ", unlike the argument errors above.
    if (!folder)
      return call.failure(folder.error());
    // An absent or empty `path` returns the folder unnormalised; otherwise join normalises, e.g.
    // "/home/u/.config" with "x/../y" gives "/home/u/.config/y".
    if (!*below || below->value().empty())
      return *folder;
    return posix_paths::join({*folder, **below});
  });
}

}  // namespace parlevo
