#pragma once
// The objects that the page makes through the shell's operations (images, menus, menu items,
// tray icons) live here, each under a numeric id that the page holds instead of the object.
// The table belongs to the page in the window: a new document (a navigation or a reload)
// releases everything, and ids are never given out twice, so an id from an earlier page never
// reaches an object of a later one. Main thread only, like the operations that use it.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/expected.hpp"

namespace parlevo {

using ResourceId = std::uint64_t;

// Every resource type names its kind for error texts ("image", "menu", ...) in a static
// member `kind_name`, and returns it from kind().
class Resource {
 public:
  virtual ~Resource() = default;
  virtual std::string_view kind() const = 0;
};

template <class T>
concept ResourceType = std::derived_from<T, Resource> && requires {
  { T::kind_name } -> std::convertible_to<std::string_view>;
};

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);

  // The resource `id` of type T, or why not: unknown, closed, or of another kind. The error
  // texts begin with `operation`.
  template <ResourceType T>
  Expected<std::shared_ptr<T>> get(ResourceId id, std::string_view operation) const {
    auto found = find(id, operation);
    if (!found)
      return Failure{found.error()};
    if (auto typed = std::dynamic_pointer_cast<T>(*found))
      return typed;
    return wrong_kind(id, operation, (*found)->kind(), T::kind_name);
  }

  // Releases the resource. Whoever else still holds it (a menu holding its items) keeps it.
  Status close(ResourceId id, std::string_view operation);
  // A new document: every resource is released.
  void clear();
  std::size_t size() const { return resources_.size(); }

  // The error text for an id that names no open resource.
  static std::string no_such_resource(ResourceId id, std::string_view operation);

 private:
  Expected<std::shared_ptr<Resource>> find(ResourceId id, std::string_view operation) const;
  static Failure wrong_kind(ResourceId id, std::string_view operation, std::string_view kind,
                            std::string_view wanted);

  std::map<ResourceId, std::shared_ptr<Resource>> resources_;
  ResourceId next_id_ = 1;
};

}  // namespace parlevo
