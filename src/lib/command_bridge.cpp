#include "lib/command_bridge.hpp"

#include <limits>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

namespace parlevo {
namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Finds the member `key`, or says why it cannot be had.
Expected<const nlohmann::json*> find_argument(const CallArguments& arguments,
                                              std::string_view command, std::string_view key) {
  if (std::holds_alternative<std::vector<std::uint8_t>>(arguments))
    return fail(invalid_args(key, command,
                             fmt::format("command {} expected a value for key {} but the IPC call "
                                         "used a bytes payload",
                                         command, key)));
  const auto& object = std::get<nlohmann::json>(arguments);
  const auto missing = [&] {
    return fail(invalid_args(key, command,
                             fmt::format("command {} missing required key {}", command, key)));
  };
  if (!object.is_object())
    return missing();
  const auto member = object.find(key);
  if (member == object.end())
    return missing();
  return &*member;
}

}  // namespace

Expected<std::int64_t> decode_int64_argument(const CallArguments& arguments,
                                             std::string_view command, std::string_view key) {
  auto found = find_argument(arguments, command, key);
  if (!found)
    return fail(found.error());
  const nlohmann::json& value = **found;
  constexpr auto expected_kind = "expected i64";
  if (value.is_number_integer() && !value.is_number_unsigned())
    return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(number);
    return fail(invalid_args(
        key, command, fmt::format("invalid value: integer `{}`, {}", number, expected_kind)));
  }
  return fail(invalid_args(key, command,
                           fmt::format("invalid type: {}, {}", json_kind(value), expected_kind)));
}

Expected<nlohmann::json> decode_value_argument(const CallArguments& arguments,
                                               std::string_view command, std::string_view key) {
  auto found = find_argument(arguments, command, key);
  if (!found)
    return fail(found.error());
  return **found;
}

CommandBridge::CommandBridge(boost::asio::any_io_executor runtime, Commands commands,
                             const Grant& grant, EventHub& events)
    : runtime_(std::move(runtime)),
      commands_(std::move(commands)),
      grant_(grant),
      events_(events) {}

void CommandBridge::call(std::string_view name, CallArguments arguments, ReplyHandler reply) {
  const auto reply_with = [&reply](auto result) {
    if (result) {
      reply(CommandReply::success(std::move(result).value()));
    } else {
      reply(CommandReply::failure(result.error()));
    }
  };

  if (name.find('|') != std::string_view::npos) {
    reply(call_builtin(name, arguments));
  } else if (name == "get_capture_status") {
    reply(CommandReply::success({{"isRecording", commands_.capture.is_recording()}}));
  } else if (name == "list_audio_devices") {
    reply_with(commands_.list_audio_devices());
  } else if (name == "start_capture") {
    boost::asio::post(runtime_, [this, arguments = std::move(arguments),
                                 reply = std::move(reply)]() mutable {
      const auto interview_id = decode_int64_argument(arguments, "start_capture", "interviewId");
      if (!interview_id)
        return reply(CommandReply::failure(interview_id.error()));
      const auto config = decode_value_argument(arguments, "start_capture", "config");
      if (!config)
        return reply(CommandReply::failure(config.error()));
      auto result = commands_.capture.start_capture(*interview_id, *config);
      reply(result ? CommandReply::success(result.value()) : CommandReply::failure(result.error()));
    });
  } else if (name == "stop_capture") {
    boost::asio::post(runtime_, [this, reply = std::move(reply)] {
      auto result = commands_.capture.stop_capture();
      reply(result ? CommandReply::success(result.value()) : CommandReply::failure(result.error()));
    });
  } else {
    reply(CommandReply::failure(fmt::format("Command {} not found", name)));
  }
}

CommandReply CommandBridge::call_builtin(std::string_view name, const CallArguments& arguments) {
  if (!grant_.allows(name))
    return CommandReply::failure(fmt::format("Command {} not allowed by ACL", name));
  const auto* object = std::get_if<nlohmann::json>(&arguments);
  static const nlohmann::json no_arguments = nlohmann::json::object();
  auto result = events_.call(name, object ? *object : no_arguments);
  if (!result)
    return CommandReply::failure(result.error());
  return CommandReply::success(std::move(result).value());
}

}  // namespace parlevo
