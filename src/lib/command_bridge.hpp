#pragma once
// The command bridge: the page's calls of native commands. Names are matched exactly; the four
// application commands decode their arguments in a fixed order and reply with a JSON value or
// an error text. Built-in shell operations ("<module>|<operation>") pass only when the page's
// grant names them, and then go to the shell's operation dispatcher.

#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "audio/session/capture_controller.hpp"
#include "lib/command_reply.hpp"
#include "lib/expected.hpp"
#include "lib/operations/call_arguments.hpp"
#include "lib/operations/shell_operations.hpp"
#include "lib/shell_configuration.hpp"

namespace parlevo {

class CommandBridge {
 public:
  struct Commands {
    audio::CaptureController& capture;
    std::function<Expected<nlohmann::json>()> list_audio_devices;
    // Where the listing runs: it waits for the sound server, which the window's thread must
    // never do. Not the runtime, whose threads run that server's client.
    boost::asio::any_io_executor device_queries;
  };

  CommandBridge(boost::asio::any_io_executor runtime, Commands commands, const Grant& grant,
                ShellOperations& operations);

  // Called on the window's main thread. get_capture_status and most shell operations reply
  // before this returns; start_capture and stop_capture reply later, from the runtime,
  // list_audio_devices from the device queries' executor, and operations that read files later,
  // from the main thread.
  void call(std::string_view name, CallArguments arguments, ReplyHandler reply);

 private:
  void call_builtin(std::string_view name, const CallArguments& arguments, ReplyHandler reply);

  boost::asio::any_io_executor runtime_;
  Commands commands_;
  const Grant& grant_;
  ShellOperations& operations_;
};

// Decoding of one argument, exposed for tests. The error texts are the bridge's own.
Expected<std::int64_t> decode_int64_argument(const CallArguments& arguments,
                                             std::string_view command, std::string_view key);
Expected<nlohmann::json> decode_value_argument(const CallArguments& arguments,
                                               std::string_view command, std::string_view key);

}  // namespace parlevo
