#include "lib/application.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

#include "audio/capture/device_listing.hpp"
#include "audio/capture/microphone_capture.hpp"
#include "audio/capture/platform/platform_audio.hpp"
#include "audio/capture/system_audio_capture.hpp"
#include "audio/session/capture_controller.hpp"
#include "audio/stt/stt_session.hpp"
#include "lib/command_bridge.hpp"
#include "lib/event_hub.hpp"
#include "lib/logging.hpp"
#include "lib/platform/window_shell.hpp"
#include "lib/shell_configuration.hpp"

namespace parlevo {
namespace {

constexpr int fatal_exit_status = 101;

[[noreturn]] void fail_start(std::string_view error) {
  std::fprintf(stderr, "Running the Parlevo application failed: %.*s\n",
               static_cast<int>(error.size()), error.data());
  std::fflush(stdout);
  std::_Exit(fatal_exit_status);
}

// Creates the log folder and file and installs the process-wide log sink.
Status set_up_logging(const std::filesystem::path& data_folder, std::string_view product_name) {
  const auto log_folder = data_folder / "logs";
  std::error_code error;
  std::filesystem::create_directories(log_folder, error);
  if (error)
    return fail(fmt::format("cannot create {}: {}", log_folder.string(), error.message()));
  auto file = logging::FileOutput::open(log_folder / fmt::format("{}.log", product_name));
  if (!file)
    return fail(file.error());
  logging::install(std::make_shared<logging::Logger>(std::vector<std::shared_ptr<logging::Output>>{
      std::make_shared<logging::StandardOutput>(), std::move(file).value()}));
  return {};
}

}  // namespace

void run_application() {
  const ShellConfiguration& config = compiled_shell_configuration();

  const auto app_data = platform::local_app_data_folder();
  if (!app_data)
    fail_start(app_data.error());
  const auto data_folder = *app_data / config.identity.identifier;
  if (Status logging_ready = set_up_logging(data_folder, config.identity.product_name);
      !logging_ready)
    fail_start(logging_ready.error());

  // The asynchronous runtime: command tasks, capture session tasks and their readers.
  boost::asio::thread_pool runtime(std::max(2u, std::thread::hardware_concurrency()));

  auto events = std::make_shared<EventHub>(config.window.label);
  const AppHandle app(events);
  // One audio device library for the process: the capture threads and the device listing share
  // it.
  const auto audio_devices = audio::make_platform_audio_device_library();
  audio::CaptureController capture(runtime.get_executor(), app,
                                   {audio::MicrophoneCapture(audio_devices), audio::run_stt_session,
                                    audio::SystemAudioCapture(audio_devices)},
                                   config.services.stt_proxy_default_url);
  const auto list_devices = [&audio_devices] { return audio::list_audio_devices(*audio_devices); };
  CommandBridge bridge(runtime.get_executor(), {capture, list_devices}, config.grant, *events);

  auto shell = platform::make_window_shell({config, data_folder, bridge, *events});
  if (!shell)
    fail_start(shell.error());
  const int status = (*shell)->run();

  // Closing the window ends the process at once: capture threads and tasks still running are
  // not wound down.
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace parlevo
