/*
 * Keeps the page's resources in a map from id to shared pointer. Ids come from a counter that only
 * grows, and lookups and closes report an unknown id with the same text.
 */
#include "lib/operations/resource_table.hpp"

#include <fmt/format.h>

namespace parlevo {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  // The counter starts at 1 and clear() never resets it, so this table gives no id out twice.
  const ResourceId id = next_id_++;
  resources_.emplace(id, std::move(resource));
  return id;
}

std::string ResourceTable::no_such_resource(ResourceId id, std::string_view operation) {
  return fmt::format("{}: no resource with id {}: it was never made, or it was closed", operation,
                     id);
}

Expected<std::shared_ptr<Resource>> ResourceTable::find(ResourceId id,
                                                        std::string_view operation) const {
  const auto found = resources_.find(id);
  if (found == resources_.end())
    return fail(no_such_resource(id, operation));
  return found->second;
}

Failure ResourceTable::wrong_kind(ResourceId id, std::string_view operation, std::string_view kind,
                                  std::string_view wanted) {
  return fail(
      fmt::format("{}: resource {} is of kind `{}`, expected `{}`", operation, id, kind, wanted));
}

Status ResourceTable::close(ResourceId id, std::string_view operation) {
  const auto found = resources_.find(id);
  if (found == resources_.end())
    return fail(no_such_resource(id, operation));
  // Out of the table first: a destructor that calls back into the table finds it consistent.
  const auto released = std::move(found->second);
  resources_.erase(found);
  return {};
}

void ResourceTable::clear() {
  // The map is moved out first, so resources_ is already empty when the released resources are
  // destroyed at the end of this scope.
  auto released = std::move(resources_);
  // A moved-from map is valid but unspecified, so clear() makes it certainly empty.
  resources_.clear();
}

}  // namespace parlevo
