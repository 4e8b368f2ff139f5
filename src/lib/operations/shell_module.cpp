/*
 * Implements the out-of-line parts of OperationResult, OperationCall and ShellModule. Deferred
 * work is held in a shared pointer, since Deferred is only declared where the variant is defined.
 */
#include "lib/operations/shell_module.hpp"

#include <fmt/format.h>

namespace parlevo {

OperationResult::OperationResult(Deferred deferred)
    : outcome_(std::make_shared<Deferred>(std::move(deferred))) {}

std::shared_ptr<Deferred> OperationResult::take_deferred() {
  auto* deferred = std::get_if<std::shared_ptr<Deferred>>(&outcome_);
  // Moving out leaves an empty pointer in the variant, so a second take returns null.
  return deferred ? std::move(*deferred) : nullptr;
}

Failure OperationCall::failure(std::string_view what) const {
  return fail(fmt::format("{}: {}", name, what));
}

const ShellModule::Operation* ShellModule::find(std::string_view operation) const {
  const auto found = operations_.find(operation);
  return found == operations_.end() ? nullptr : &found->second;
}

std::vector<std::string> ShellModule::operation_names() const {
  std::vector<std::string> names;
  // Names come out in the map's sorted order.
  for (const auto& [operation, run] : operations_)
    names.push_back(operation);
  return names;
}

void ShellModule::add(std::string operation, Operation run) {
  // Adding under an existing name replaces that operation.
  operations_.insert_or_assign(std::move(operation), std::move(run));
}

}  // namespace parlevo
