/*
 * Registers "resources|close", which closes the page resource named by `rid`.
 */
#include "lib/operations/resources_module.hpp"

namespace parlevo {

ResourcesModule::ResourcesModule() : ShellModule("resources") {
  // {rid} -> null
  add("close", [](const OperationCall& call) -> OperationResult {
    const auto id = call.arguments.integer<ResourceId>("rid");
    if (!id)
      return Failure{id.error()};
    // Success answers JSON null; an unknown id fails with the table's text.
    return OperationResult::from(call.resources.close(*id, call.name));
  });
}

}  // namespace parlevo
