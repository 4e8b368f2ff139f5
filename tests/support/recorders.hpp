#pragma once
// Test doubles shared by the test suites: an event sink and a log output that record what they
// receive, thread-safely, with a way to wait for what is expected.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_handle.hpp"
#include "lib/logging.hpp"

namespace parlevo::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
  std::string payload_text;  // exactly as written by the emitter
};

class RecordingEventSink final : public EventSink {
 public:
  void deliver(std::string_view event, std::string payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), nlohmann::json::parse(payload_json), payload_json});
    }
    changed_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<RecordedEvent> named(std::string_view name) const {
    std::vector<RecordedEvent> found;
    for (auto& event : events())
      if (event.name == name)
        found.push_back(event);
    return found;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (auto& event : events())
      result.push_back(event.name);
    return result;
  }

  // Waits until `count` events named `name` have arrived; false on time-out.
  bool wait_for(std::string_view name, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& event : events_)
        seen += event.name == name;
      return seen >= count;
    });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// Records log lines; installs itself as the process-wide log sink for its lifetime.
class RecordingLog final : public logging::Output {
 public:
  static std::shared_ptr<RecordingLog> install() {
    auto log = std::make_shared<RecordingLog>();
    logging::install(
        std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Output>>{log}));
    return log;
  }

  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The message parts of the lines ("[date][time][LEVEL][target] message\n" → "LEVEL message").
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
      const auto level_start = line.find("][", line.find("][") + 2) + 2;
      const auto level_end = line.find(']', level_start);
      const auto message_start = line.find("] ", level_end + 1) + 2;
      result.push_back(line.substr(level_start, level_end - level_start) + " " +
                       line.substr(message_start, line.size() - message_start - 1));
    }
    return result;
  }

  bool contains(std::string_view message) const {
    for (const auto& m : messages())
      if (m == message)
        return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace parlevo::testing
