#pragma once
// The system's standard folders by the names that the page uses ("home", "download",
// "appData", ...), behind an interface so that each platform finds them its own way.

#include <string>
#include <string_view>
#include <vector>

#include "lib/expected.hpp"

namespace parlevo {

class StandardFolders {
 public:
  virtual ~StandardFolders() = default;
  // The folder's absolute path, or why there is none: an unknown name, or a folder that this
  // user does not have. Nothing is created.
  virtual Expected<std::string> folder(std::string_view name) const = 0;
  // Every name that folder() knows.
  virtual std::vector<std::string> names() const = 0;
};

}  // namespace parlevo
