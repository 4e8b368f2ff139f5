#pragma once
// The window shell on GTK 3 and WebKitGTK: the window "main" with its web view, showing the
// page location. Everything here lives on the main thread.

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/platform/linux/background_worker.hpp"
#include "lib/platform/linux/context_menu.hpp"
#include "lib/platform/linux/downloads.hpp"
#include "lib/platform/linux/file_drops.hpp"
#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/page_calls.hpp"
#include "lib/platform/linux/page_events.hpp"
#include "lib/platform/linux/page_navigation.hpp"
#include "lib/platform/linux/permissions.hpp"
#include "lib/platform/linux/trusted_origins.hpp"
#include "lib/platform/linux/window_modules.hpp"
#include "lib/platform/window_shell.hpp"

namespace parlevo::platform::gtk {

class GtkWindowShell final : public WindowShell {
 public:
  // GTK must be initialised. Throws std::invalid_argument for a page location without origin.
  explicit GtkWindowShell(const WindowShellSetup& setup);
  ~GtkWindowShell() override;
  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  // Shows the window, opens the page and runs the main loop. Closing the window ends the
  // process at once, so this does not return.
  int run() override;

 private:
  static gboolean on_close_requested(GtkWidget* window, GdkEvent* event, gpointer self);

  const ShellConfiguration& config_;
  EventHub& events_;
  ShellOperations& operations_;
  BackgroundWorker worker_;
  TrustedOrigins origins_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GtkWidget* window_ = nullptr;    // a toplevel: GTK holds it until it is destroyed
  GtkWidget* layout_ = nullptr;    // owned by the window
  WebKitWebView* view_ = nullptr;  // owned by the window
  std::unique_ptr<PageCalls> calls_;
  std::unique_ptr<PageEvents> page_events_;
  std::unique_ptr<PageNavigation> navigation_;
  std::unique_ptr<FileDrops> drops_;
  std::unique_ptr<Downloads> downloads_;
  std::unique_ptr<PermissionRefusals> permissions_;
  std::unique_ptr<EditingContextMenu> context_menu_;
  std::unique_ptr<WindowModules> modules_;
};

}  // namespace parlevo::platform::gtk
