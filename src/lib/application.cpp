#include "lib/application.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audio/capture/device_listing.hpp"
#include "audio/capture/echo_cancelling_stage.hpp"
#include "audio/capture/microphone_capture.hpp"
#include "audio/capture/platform/platform_audio.hpp"
#include "audio/capture/system_audio_capture.hpp"
#include "audio/session/capture_controller.hpp"
#include "audio/stt/stt_session.hpp"
#include "lib/command_bridge.hpp"
#include "lib/command_line.hpp"
#include "lib/event_hub.hpp"
#include "lib/logging.hpp"
#include "lib/operations/app_module.hpp"
#include "lib/operations/event_module.hpp"
#include "lib/operations/image_module.hpp"
#include "lib/operations/path_module.hpp"
#include "lib/operations/resources_module.hpp"
#include "lib/operations/shell_operations.hpp"
#include "lib/platform/desktop_environment.hpp"
#include "lib/platform/window_shell.hpp"
#include "lib/shell_configuration.hpp"
#include "lib/signal_ending.hpp"
#include "lib/thread_name.hpp"

namespace parlevo {
namespace {

constexpr int fatal_exit_status = 101;
constexpr int usage_exit_status = 2;

[[noreturn]] void fail_start(std::string_view error) {
  std::fprintf(stderr, "Running the Parlevo application failed: %.*s\n",
               static_cast<int>(error.size()), error.data());
  std::fflush(stdout);
  std::_Exit(fatal_exit_status);
}

std::filesystem::path log_file_in(const std::filesystem::path& data_folder,
                                  std::string_view product_name) {
  return data_folder / "logs" / fmt::format("{}.log", product_name);
}

// Creates the log folder and file and installs the process-wide log sink.
Status set_up_logging(const std::filesystem::path& data_folder, std::string_view product_name) {
  const auto log_file = log_file_in(data_folder, product_name);
  std::error_code error;
  std::filesystem::create_directories(log_file.parent_path(), error);
  if (error)
    return fail(
        fmt::format("cannot create {}: {}", log_file.parent_path().string(), error.message()));
  auto file = logging::FileOutput::open(log_file);
  if (!file)
    return fail(file.error());
  logging::install(std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Output>>{
      std::make_shared<logging::StandardOutput>(), std::move(file).value()}));
  return {};
}

// Answers an option and ends the process; opening the window takes no option.
void answer_command_line(std::span<const std::string_view> arguments, const Identity& identity) {
  const CommandLine command_line = read_command_line(arguments);
  switch (command_line.action) {
    case CommandLine::Action::open_window:
      return;
    case CommandLine::Action::show_version:
      std::fputs(version_text(identity).c_str(), stdout);
      break;
    case CommandLine::Action::show_help: {
      const auto app_data = platform::local_app_data_folder();
      const std::string log_file =
          app_data ? log_file_in(*app_data / identity.identifier, identity.product_name).string()
                   : fmt::format("unknown here ({})", app_data.error());
      std::fputs(help_text(identity, log_file).c_str(), stdout);
      break;
    }
    case CommandLine::Action::refuse:
      std::fprintf(stderr, "parlevo: unknown option %s\nTry 'parlevo --help'.\n",
                   command_line.refused.c_str());
      std::exit(usage_exit_status);
  }
  std::exit(EXIT_SUCCESS);
}

}  // namespace

void run_application(std::span<const std::string_view> arguments) {
  const ShellConfiguration& config = compiled_shell_configuration();
  answer_command_line(arguments, config.identity);

  const auto app_data = platform::local_app_data_folder();
  if (!app_data)
    fail_start(app_data.error());
  const auto data_folder = *app_data / config.identity.identifier;
  if (Status logging_ready = set_up_logging(data_folder, config.identity.product_name);
      !logging_ready)
    fail_start(logging_ready.error());

  // The asynchronous runtime: command tasks, capture session tasks and their readers, all of them
  // waiting on sockets, timers and channels, never on a thread. One thread serves them all. With
  // two or more, every step that completes at once (a chunk's write to the proxy does) is handed
  // to an idle thread of the pool, which must be woken for it: three to four wake-ups per chunk
  // handed over, and most of what the upload costs while capturing.
  boost::asio::thread_pool runtime(1);
  boost::asio::post(runtime, [] { name_this_thread("runtime"); });

  auto events = std::make_shared<EventHub>(config.window.label);
  const AppHandle app(events);
  // One audio device library for the process: the capture threads and the device listing share
  // it. Its streams run on the runtime, so that a fragment from the sound server wakes the same
  // thread that converts it and sends it on.
  const auto audio_devices = audio::make_platform_audio_device_library(runtime.get_executor());
  audio::CaptureController capture(
      runtime.get_executor(), app,
      {audio::MicrophoneCapture(audio_devices), audio::run_stt_session,
       audio::SystemAudioCapture(audio_devices), audio::start_echo_cancelling_stage},
      config.services.stt_proxy_default_url);
  // From here on a signal to end the process stops the session first.
  const SignalEnding signal_ending(capture);
  const auto list_devices = [&audio_devices] { return audio::list_audio_devices(*audio_devices); };
  // The page's device listings wait for the sound server here, one at a time, never on the
  // window's thread.
  boost::asio::thread_pool device_queries(1);
  boost::asio::post(device_queries, [] { name_this_thread("device queries"); });
  // The page's built-in operations: the window shell adds the modules that need the window.
  const auto folders = platform::make_standard_folders(config.identity.identifier);
  const auto image_decoder = platform::make_image_decoder();
  std::error_code no_working_folder;
  const auto working_folder = std::filesystem::current_path(no_working_folder);
  ShellOperations operations(app);
  operations.install(
      std::make_shared<AppModule>(config.identity, platform::installed_bundle_type()));
  operations.install(std::make_shared<EventModule>(*events));
  ReadableFiles readable_files(*folders);
  operations.install(std::make_shared<ImageModule>(*image_decoder, readable_files));
  operations.install(std::make_shared<PathModule>(
      *folders, no_working_folder ? std::string("/") : working_folder.string()));
  operations.install(std::make_shared<ResourcesModule>());
  CommandBridge bridge(runtime.get_executor(),
                       {capture, list_devices, device_queries.get_executor()}, config.grant,
                       operations);

  auto shell = platform::make_window_shell(
      {config, data_folder, bridge, *events, operations, readable_files});
  if (!shell)
    fail_start(shell.error());
  const int status = (*shell)->run();

  // Closing the window ends the process at once: capture threads and tasks still running are
  // not wound down.
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace parlevo
