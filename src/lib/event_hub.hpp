#pragma once
// Events from native code to the page. The hub keeps the page's listener registrations (the
// built-in "event" module: listen, unlisten, emit, emit_to) and hands each emitted event, as JSON
// data, to the window of every listener registered for its name.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/app_handle.hpp"
#include "lib/expected.hpp"

namespace parlevo {

// The window's side of event delivery. post_event() is called on any thread and must not wait
// for the page; `message` is a JSON object {"event", "ids"} for the page's bridge, and
// `payload_json` the payload's JSON text exactly as the emitter wrote it. The two travel apart
// so that the page can see the payload's own text, not one its JSON reader wrote again (which
// would turn 1.0 into 1).
class PageEventChannel {
 public:
  virtual ~PageEventChannel() = default;
  virtual void post_event(std::string window_label, std::string message,
                          std::string payload_json) = 0;
};

class EventHub final : public EventSink {
 public:
  explicit EventHub(std::string window_label) : window_label_(std::move(window_label)) {}

  // Connects the window; events emitted before that, or with no listener, go nowhere.
  void attach(PageEventChannel* channel);

  void deliver(std::string_view event, std::string payload_json) override;

  // The built-in "event" module's operations, called by the page through the bridge.
  Expected<nlohmann::json> call(std::string_view operation, const nlohmann::json& arguments);

  // A new document drops the listeners of the previous one.
  void forget_listeners();

 private:
  void deliver_to(std::string_view window_label, std::string_view event,
                  const std::string& payload_json);

  std::string window_label_;
  mutable std::mutex mutex_;
  PageEventChannel* channel_ = nullptr;
  std::map<std::string, std::set<std::uint32_t>, std::less<>> listeners_;
  std::uint32_t next_id_ = 1;
};

}  // namespace parlevo
