#pragma once
// The "resources" module: close, which releases one of the page's resources by its id.

#include "lib/operations/shell_module.hpp"

namespace parlevo {

class ResourcesModule final : public ShellModule {
 public:
  ResourcesModule();
};

}  // namespace parlevo
