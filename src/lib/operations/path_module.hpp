#pragma once
// The "path" module: paths taken apart and joined by the POSIX rules, resolved against the
// program's working folder, and the system's standard folders by name. It only computes
// paths: nothing is created, read or listed.

#include <string>

#include "lib/operations/shell_module.hpp"
#include "lib/operations/standard_folders.hpp"

namespace parlevo {

class PathModule final : public ShellModule {
 public:
  // `working_folder` is absolute: what "resolve" puts in front of relative paths.
  PathModule(const StandardFolders& folders, std::string working_folder);

 private:
  const StandardFolders& folders_;
  std::string working_folder_;
};

}  // namespace parlevo
