#pragma once
// The shell operation modules that read or drive the window, installed into the dispatcher for
// as long as the window lives. Each module's operation table, argument decoding and results are
// its own file; what it needs of GTK, GDK or WebKit it reaches through the window given here.
//
// A new module that needs the window: make it in WindowModules' constructor and install it
// with install(); the destructor removes every module installed so, before the window goes.

#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/operations/menu_module.hpp"
#include "lib/operations/shell_operations.hpp"
#include "lib/platform/linux/gtk_desktop_window.hpp"
#include "lib/platform/linux/gtk_menus.hpp"
#include "lib/shell_configuration.hpp"

namespace parlevo::platform::gtk {

// What the modules may use of the window. Main thread only; the window outlives the modules.
struct WindowParts {
  GtkWindow* window;
  GtkBox* layout;  // the window's column: a menu bar goes above the web view
  WebKitWebView* view;
  const ShellConfiguration& config;
};

class WindowModules {
 public:
  WindowModules(ShellOperations& operations, const WindowParts& parts);
  ~WindowModules();
  WindowModules(const WindowModules&) = delete;
  WindowModules& operator=(const WindowModules&) = delete;

 private:
  void install(std::shared_ptr<ShellModule> module);

  ShellOperations& operations_;
  GtkDesktopWindow window_;
  GdkScreenView screen_;
  std::vector<std::string> installed_;
  std::unique_ptr<GtkWindowMenus> menus_;
  std::shared_ptr<MenuModule> menu_module_;
};

}  // namespace parlevo::platform::gtk
