/*
 * Checks an event's name and writes its payload as JSON text before handing both to the sink, so
 * the sink never sees a rejected name or an unwritten payload.
 */
#include "app_handle.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace parlevo {

bool is_valid_event_name(std::string_view name) {
  const auto allowed = [](char c) {
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alphanumeric || c == '-' || c == '/' || c == ':' || c == '_';
  };
  // An empty name is rejected.
  return !name.empty() && std::all_of(name.begin(), name.end(), allowed);
}

Status AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  if (!is_valid_event_name(event))
    return fail(
        fmt::format("Event name must include only alphanumeric characters, `-`, `/`, "
                    "`:` and `_`: {}",
                    event));
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8; its message becomes the failure and nothing
    // is delivered.
    text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  sink_->deliver(event, std::move(text));
  return {};
}

}  // namespace parlevo
