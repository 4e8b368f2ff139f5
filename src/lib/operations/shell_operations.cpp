#include "lib/operations/shell_operations.hpp"

#include <fmt/format.h>

namespace parlevo {

void ShellOperations::install(std::shared_ptr<ShellModule> module) {
  auto name = module->name();
  modules_.insert_or_assign(std::move(name), std::move(module));
}

void ShellOperations::remove(std::string_view module_name) {
  if (const auto found = modules_.find(module_name); found != modules_.end())
    modules_.erase(found);
}

CommandReply ShellOperations::call(std::string_view name, const CallArguments& arguments) {
  const auto separator = name.find('|');
  const auto module = modules_.find(name.substr(0, separator));
  const ShellModule::Operation* operation =
      separator == std::string_view::npos || module == modules_.end()
          ? nullptr
          : module->second->find(name.substr(separator + 1));
  if (!operation)
    return CommandReply::failure(fmt::format("Command {} is not available in this version", name));

  // The module stays alive while its operation runs, whatever the operation does.
  const auto keep = module->second;
  OperationResult result = (*operation)({name, ArgumentReader(arguments, name), resources_});
  if (!result.ok())
    return CommandReply::failure(result.error());
  if (auto* bytes = result.bytes())
    return CommandReply::success_bytes(std::move(*bytes));
  return CommandReply::success(*result.json());
}

void ShellOperations::new_document() {
  resources_.clear();
  for (const auto& [name, module] : modules_)
    module->new_document();
}

std::vector<std::string> ShellOperations::operation_names() const {
  std::vector<std::string> names;
  for (const auto& [module_name, module] : modules_)
    for (const auto& operation : module->operation_names())
      names.push_back(fmt::format("{}|{}", module_name, operation));
  return names;
}

}  // namespace parlevo
