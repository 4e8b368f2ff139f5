#pragma once
// The reply to one call of the page: a JSON value, raw bytes, or an error text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlevo {

struct CommandReply {
  bool ok = false;
  nlohmann::json value;  // the result, or the error text as a JSON string
  // A result in raw bytes instead of JSON (the page receives a Uint8Array).
  std::optional<std::vector<std::uint8_t>> bytes;

  static CommandReply success(nlohmann::json value) { return {true, std::move(value), {}}; }
  static CommandReply success_bytes(std::vector<std::uint8_t> bytes) {
    return {true, nullptr, std::move(bytes)};
  }
  static CommandReply failure(std::string text) { return {false, std::move(text), {}}; }
};

// May be called on any thread; the shell hands the reply to the page on its own thread.
using ReplyHandler = std::function<void(CommandReply)>;

}  // namespace parlevo
