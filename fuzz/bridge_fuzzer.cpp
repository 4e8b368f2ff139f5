// Feeds the page's calls to the command bridge as a page with hostile script would: any of the
// four commands and of the granted operations (and names beyond them), with arguments of any
// shape, one call a line. The shell behind the bridge is the real one, with the window, the
// screen, the menus on screen, the tray and the audio replaced by stand-ins (shell_doubles.hpp).
// Every call must be answered exactly once, soon, with a value or an error text; a crash, a
// sanitizer report or a hang is a finding.
//
// Input: lines of "<c><arguments>", where the byte c picks the name and the rest of the line is
// the arguments as JSON, or raw bytes when it is not JSON.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "lib/command_bridge.hpp"
#include "lib/event_hub.hpp"
#include "lib/operations/app_module.hpp"
#include "lib/operations/event_module.hpp"
#include "lib/operations/image_module.hpp"
#include "lib/operations/menu_module.hpp"
#include "lib/operations/path_module.hpp"
#include "lib/operations/readable_files.hpp"
#include "lib/operations/resources_module.hpp"
#include "lib/operations/tray_module.hpp"
#include "lib/operations/window_module.hpp"
#include "lib/platform/desktop_environment.hpp"
#include "lib/shell_configuration.hpp"
#include "shell_doubles.hpp"

namespace {

using namespace parlevo;
using namespace std::chrono_literals;

constexpr std::size_t max_calls = 16;

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

// What lives as long as the process: the runtime and the capture session control, as in the
// program.
struct Process {
  const ShellConfiguration& config = compiled_shell_configuration();
  boost::asio::thread_pool runtime{1};
  std::shared_ptr<EventHub> events = std::make_shared<EventHub>("main");
  AppHandle app{events};
  fuzzing::InstantCapture capture_doubles;
  audio::CaptureController capture{runtime.get_executor(), app, capture_doubles.services(),
                                   "https://stt.example.com"};
  std::unique_ptr<ImageDecoder> decoder = platform::make_image_decoder();
  fuzzing::EmptyFolders folders;
  std::vector<std::string> names;

  Process() {
    capture_doubles.mark_at_rest();
    names = {"start_capture",
             "stop_capture",
             "get_capture_status",
             "list_audio_devices",
             "Start_Capture",
             "fs|read_file",
             "log|log",
             "window|set_size",
             "menu|nothing"};
    for (const auto& operation : config.grant.operations())
      names.push_back(operation);
  }
};

Process& process() {
  static Process* const instance = new Process();  // never destroyed: threads may still run
  return *instance;
}

// One page: a fresh dispatcher with every module, so that resource ids start anew.
struct Page {
  Process& process;
  fuzzing::RecordingSurface surface;
  fuzzing::StillWindow window;
  fuzzing::StillScreen screen;
  std::vector<std::shared_ptr<menu::MenuNode>> tray_menus;
  ReadableFiles readable{process.folders};
  ShellOperations operations{process.app};
  CommandBridge bridge{
      process.runtime.get_executor(),
      {process.capture, [] { return Expected<nlohmann::json>(nlohmann::json::array()); },
       process.runtime.get_executor()},
      process.config.grant,
      operations};

  explicit Page(Process& p) : process(p) {
    operations.install(std::make_shared<AppModule>(process.config.identity, std::nullopt));
    operations.install(std::make_shared<EventModule>(*process.events));
    operations.install(std::make_shared<ImageModule>(*process.decoder, readable));
    operations.install(std::make_shared<PathModule>(process.folders, "/"));
    operations.install(std::make_shared<ResourcesModule>());
    operations.install(std::make_shared<WindowModule>(window, screen));
    operations.install(std::make_shared<WebviewModule>(window));
    auto menus = std::make_shared<MenuModule>(surface, process.app, "main", "Parlevo");
    operations.install(menus);
    operations.install(std::make_shared<TrayModule>(
        *menus, process.app,
        [this](std::string,
               platform::TrayCallbacks) -> Expected<std::unique_ptr<platform::TrayIcon>> {
          return std::unique_ptr<platform::TrayIcon>(
              std::make_unique<fuzzing::RecordingTray>(tray_menus));
        }));
  }
};

// The answers to one call, which may come from the runtime's thread.
struct Answers {
  std::string name;
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  CommandReply first;
};

// Makes one call and checks its first answer; whether a second one came is checked once the
// input's calls are done (see answered_once), so that no call waits to find out.
std::shared_ptr<Answers> call(Page& page, const std::string& name, CallArguments arguments) {
  auto answers = std::make_shared<Answers>();
  answers->name = name;
  page.bridge.call(name, std::move(arguments), [answers](CommandReply reply) {
    std::lock_guard lock(answers->mutex);
    if (++answers->count == 1)
      answers->first = std::move(reply);
    answers->arrived.notify_all();
  });
  std::unique_lock lock(answers->mutex);
  if (!answers->arrived.wait_for(lock, 10s, [&] { return answers->count > 0; }))
    broken(name + " was never answered");
  const CommandReply& reply = answers->first;
  if (!reply.ok && !reply.value.is_string())
    broken(name + " failed without an error text");
  if (reply.ok && reply.bytes && !reply.value.is_null())
    broken(name + " answered bytes and a value");
  return answers;
}

void answered_once(const std::vector<std::shared_ptr<Answers>>& calls) {
  for (const auto& answers : calls) {
    std::lock_guard lock(answers->mutex);
    if (answers->count != 1)
      broken(answers->name + " was answered more than once");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Process& shared = process();
  Page page(shared);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::shared_ptr<Answers>> made;
  for (std::size_t calls = 0; calls < max_calls && !rest.empty(); ++calls) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty())
      continue;
    const std::string& name =
        shared.names[static_cast<unsigned char>(line.front()) % shared.names.size()];
    const std::string_view text = line.substr(1);
    auto arguments = nlohmann::json::parse(text, nullptr, false);
    if (arguments.is_discarded()) {
      made.push_back(call(page, name, std::vector<std::uint8_t>(text.begin(), text.end())));
    } else {
      made.push_back(call(page, name, std::move(arguments)));
    }
  }
  answered_once(made);
  // The page goes away as on a navigation, so that nothing of it outlives the input: its
  // listeners leave the process's event hub and every session it started must end once stopped,
  // its task and its capture threads. Nothing the input started may still run when it returns:
  // the leak check that follows each input would race it, and that check does not scan every
  // running thread (it misses one that got the thread id of an ended detached thread, as
  // capture threads do once the ids wrap), so what such a thread alone held would show as lost.
  // An input then leaves what it found to the next one only through a fault, and the check sees
  // only what it lost.
  page.operations.new_document();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  if (!shared.capture.stop_and_wait(10s))
    broken("a capture session did not end once stopped");
  if (!shared.capture_doubles.wait_until_threads_ended(deadline))
    broken("a capture thread did not end within 10 s of its session's stop");
  return 0;
}
