#pragma once
// The application handle: a cheap, copyable handle through which any thread emits events to
// the page. It checks the event's name, writes the payload as JSON (object members in
// ascending key order) and hands the text to the event sink, which delivers it to the page
// without waiting for it.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "expected.hpp"

namespace parlevo {

// Receives events whose names are checked and whose payloads are already written as JSON.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(std::string_view event, std::string payload_json) = 0;
};

// A name consists only of alphanumeric characters and "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

  // Reports a bad name or a payload that cannot be written (invalid UTF-8); every emitting
  // site of the program ignores that report.
  Status emit(std::string_view event, const nlohmann::json& payload) const;

 private:
  std::shared_ptr<EventSink> sink_;
};

}  // namespace parlevo
