/*
 * Routes the page's native calls by name. Names containing '|' are shell operations, let through
 * only when the grant names them. Of the capture commands, get_capture_status replies at once,
 * device listing is posted to the device-query executor, and start and stop are posted to the
 * runtime. Any other name gets a "not found" failure. Each posted task takes ownership of the
 * reply handler.
 */
#include "lib/command_bridge.hpp"

#include <memory>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

namespace parlevo {

Expected<std::int64_t> decode_int64_argument(const CallArguments& arguments,
                                             std::string_view command, std::string_view key) {
  return ArgumentReader(arguments, command).integer<std::int64_t>(key);
}

Expected<nlohmann::json> decode_value_argument(const CallArguments& arguments,
                                               std::string_view command, std::string_view key) {
  auto found = ArgumentReader(arguments, command).member(key);
  // The reader's error text is passed on unchanged as the failure.
  if (!found)
    return Failure{found.error()};
  // Copies the found member out, so the result does not depend on the arguments staying alive.
  return **found;
}

CommandBridge::CommandBridge(boost::asio::any_io_executor runtime, Commands commands,
                             const Grant& grant, ShellOperations& operations)
    : runtime_(std::move(runtime)),
      commands_(std::move(commands)),
      grant_(grant),
      operations_(operations) {}

void CommandBridge::call(std::string_view name, CallArguments arguments, ReplyHandler reply) {
  // The '|' test comes first, so any name containing one goes to the shell operations even if it
  // resembles an application command.
  if (name.find('|') != std::string_view::npos) {
    call_builtin(name, arguments, std::move(reply));
  } else if (name == "get_capture_status") {
    reply(CommandReply::success({{"isRecording", commands_.capture.is_recording()}}));
  } else if (name == "list_audio_devices") {
    // The task uses this, so the bridge must stay alive until the task has run.
    boost::asio::post(commands_.device_queries, [this, reply = std::move(reply)] {
      const auto listed = commands_.list_audio_devices();
      reply(listed ? CommandReply::success(listed.value()) : CommandReply::failure(listed.error()));
    });
  } else if (name == "start_capture") {
    // The arguments are moved into the task and decoded on the runtime, interviewId before config.
    // The first one that fails replies with its error, and start_capture is then never called.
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

void CommandBridge::call_builtin(std::string_view name, const CallArguments& arguments,
                                 ReplyHandler reply) {
  // A denied name never reaches the dispatcher, and its reply names the command.
  if (!grant_.allows(name))
    return reply(CommandReply::failure(fmt::format("Command {} not allowed by ACL", name)));
  operations_.call(name, arguments, std::move(reply));
}

}  // namespace parlevo
