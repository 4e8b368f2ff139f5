/*
 * Builds the "app" module's operations as closures registered with add. The identity values and
 * the bundle type are copied into their closures when the module is built. The two listener
 * operations share listeners_ and next_listener_ with new_document, which empties the map but
 * leaves the counter as it is.
 */
#include "lib/operations/app_module.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace parlevo {

AppModule::AppModule(const Identity& identity, std::optional<std::string> bundle_type)
    : ShellModule("app") {
  add("name",
      [name = identity.product_name](const OperationCall&) -> OperationResult { return name; });
  add("version",
      [version = identity.version](const OperationCall&) -> OperationResult { return version; });
  add("identifier", [identifier = identity.identifier](const OperationCall&) -> OperationResult {
    return identifier;
  });
  // The shell is this program's own, so it carries the program's version.
  add("shell_version",
      [version = identity.version](const OperationCall&) -> OperationResult { return version; });
  // Without a bundle type the page gets JSON null, not an empty string.
  add("bundle_type", [bundle_type](const OperationCall&) -> OperationResult {
    return bundle_type ? nlohmann::json(*bundle_type) : nlohmann::json();
  });

  // {event} -> the listener's id
  add("register_listener", [this](const OperationCall& call) -> OperationResult {
    const auto event = call.arguments.string("event");
    if (!event)
      return Failure{event.error()};
    // Only names listed in app_events are accepted; the failure names every known event, so today
    // it ends with "the known events are back-button".
    if (std::ranges::find(app_events, *event) == std::end(app_events))
      return call.failure(fmt::format("unknown application event `{}`; the known events are {}",
                                      *event, fmt::join(app_events, ", ")));
    // Ids start at 1 and keep growing across documents, because new_document clears only the map.
    const std::uint32_t id = next_listener_++;
    listeners_.emplace(id, *event);
    return id;
  });
  // {event, id} -> null
  add("remove_listener", [this](const OperationCall& call) -> OperationResult {
    const auto event = call.arguments.string("event");
    if (!event)
      return Failure{event.error()};
    const auto id = call.arguments.integer<std::uint32_t>("id");
    if (!id)
      return Failure{id.error()};
    const auto found = listeners_.find(*id);
    // The id must have been registered for this same event; an id given with another event name
    // fails and leaves the listener in place.
    if (found == listeners_.end() || found->second != *event)
      return call.failure(fmt::format("no listener {} for the event `{}`", *id, *event));
    listeners_.erase(found);
    return nullptr;
  });
}

}  // namespace parlevo
