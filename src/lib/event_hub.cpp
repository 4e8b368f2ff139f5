/*
 * Keeps the page's event listeners, keyed by event name, and forwards emitted events to the
 * attached channel. The page registers and drops listeners through call(), which returns each new
 * listener's id. Native code emits through deliver(), and the page emits through call() with emit
 * or emit_to. Both paths meet in deliver_to(). It reads the channel and the listener ids under the
 * mutex but posts after releasing it, so a slow channel never holds up registration.
 */
#include "lib/event_hub.hpp"

#include <vector>

#include <fmt/format.h>

namespace parlevo {
namespace {

Expected<std::string> string_member(const nlohmann::json& arguments, const char* key) {
  const auto member = arguments.find(key);
  if (member == arguments.end() || !member->is_string())
    return fail(fmt::format("missing or invalid `{}`", key));
  return member->get<std::string>();
}

}  // namespace

void EventHub::attach(PageEventChannel* channel) {
  std::lock_guard lock(mutex_);
  channel_ = channel;
}

void EventHub::deliver(std::string_view event, std::string payload_json) {
  deliver_to(window_label_, event, payload_json);
}

void EventHub::deliver_to(std::string_view window_label, std::string_view event,
                          const std::string& payload_json) {
  std::vector<std::uint32_t> ids;
  PageEventChannel* channel = nullptr;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
    if (const auto found = listeners_.find(event); found != listeners_.end())
      ids.assign(found->second.begin(), found->second.end());
  }
  // Only this hub's own window receives events. An emit_to with any other label is dropped, and so
  // is an event with no listener or with no attached channel.
  if (!channel || ids.empty() || window_label != window_label_)
    return;
  // The payload is already JSON text written by the emitter: it goes on as it is.
  channel->post_event(window_label_, nlohmann::json{{"event", event}, {"ids", ids}}.dump(),
                      payload_json);
}

void EventHub::forget_listeners() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

Expected<nlohmann::json> EventHub::call(std::string_view operation,
                                        const nlohmann::json& arguments) {
  if (!operation.starts_with("event|"))
    return fail(fmt::format("Command {} is not available in this version", operation));
  const auto event = string_member(arguments, "event");
  if (!event)
    return fail(event.error());
  if (!is_valid_event_name(*event))
    return fail(fmt::format("invalid event name `{}`", *event));
  // A missing payload becomes JSON null, which dumps as the text null.
  const auto payload = arguments.contains("payload") ? arguments["payload"] : nlohmann::json();

  if (operation == "event|listen") {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and grow by one per listen. A second listen for the same name gets a new id
    // rather than reusing an old one.
    const std::uint32_t id = next_id_++;
    listeners_[*event].insert(id);
    return nlohmann::json(id);
  }
  if (operation == "event|unlisten") {
    const auto id = arguments.find("eventId");
    if (id == arguments.end() || !id->is_number_unsigned())
      return fail("missing or invalid `eventId`");
    std::lock_guard lock(mutex_);
    if (const auto found = listeners_.find(*event); found != listeners_.end())
      found->second.erase(id->get<std::uint32_t>());
    return nlohmann::json();
  }
  if (operation == "event|emit") {
    deliver_to(window_label_, *event, payload.dump());
    return nlohmann::json();
  }
  if (operation == "event|emit_to") {
    const auto target = string_member(arguments, "target");
    if (!target)
      return fail(target.error());
    deliver_to(*target, *event, payload.dump());
    return nlohmann::json();
  }
  return fail(fmt::format("Command {} is not available in this version", operation));
}

}  // namespace parlevo
