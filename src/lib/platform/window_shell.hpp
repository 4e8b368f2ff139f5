#pragma once
// The desktop window with its web view, behind an interface of our own so that each platform
// brings one implementation file set (GTK + WebKitGTK here).
//
// What the shell must do: create the one window from the configured properties, keep the web
// view's cookies, storage and cache in the data folder, navigate to the page location, inject
// the page's script interface (window.parlevo) into the trusted page only, check the calling
// page's origin on every call before handing it to the command bridge, hand replies and events
// to the page as JSON data on the main thread, serve the shell's own pages through its
// application protocol with the content security policy, and end the process when the window
// closes.

#include <filesystem>
#include <memory>

#include "lib/command_bridge.hpp"
#include "lib/event_hub.hpp"
#include "lib/operations/readable_files.hpp"
#include "lib/operations/shell_operations.hpp"
#include "lib/shell_configuration.hpp"

namespace parlevo::platform {

struct WindowShellSetup {
  const ShellConfiguration& config;
  std::filesystem::path data_folder;  // the web view's data folder
  CommandBridge& bridge;
  EventHub& events;
  // The shell installs the operation modules that need the window, and tells the operations
  // of every new document in it.
  ShellOperations& operations;
  // Files dropped onto the window are handed to the page showing, which may read them.
  ReadableFiles& readable_files;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Runs the event loop on the calling thread, which becomes the main thread, until the window
  // is closed. Returns the process's exit status.
  virtual int run() = 0;
};

// Fails with a description when no display or web view can be had.
Expected<std::unique_ptr<WindowShell>> make_window_shell(WindowShellSetup setup);

// The user's local application-data folder ($XDG_DATA_HOME, else ~/.local/share on Linux).
Expected<std::filesystem::path> local_app_data_folder();

}  // namespace parlevo::platform
