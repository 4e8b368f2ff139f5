#pragma once
// The window and the screen read through GTK 3 and GDK. GDK counts in logical pixels; every
// value is multiplied by the scale factor into physical pixels. On X11 all monitors share one
// scale factor, the window's. On Wayland nobody learns where a window or the pointer is on the
// screen: those answers are errors there.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/operations/desktop_window.hpp"
#include "lib/shell_configuration.hpp"

namespace parlevo::platform::gtk {

class GdkScreenView final : public Screen {
 public:
  explicit GdkScreenView(GtkWidget* window) : window_(window) {}

  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  std::optional<Monitor> monitor_at(PhysicalPoint point) const override;
  Expected<PhysicalPoint> cursor_position() const override;

 private:
  GtkWidget* window_;  // the window, for its display
};

class GtkDesktopWindow final : public DesktopWindow {
 public:
  // Main thread; the window and its web view outlive this.
  GtkDesktopWindow(GtkWindow* window, WebKitWebView* view, const WindowProperties& properties);

  std::string label() const override { return properties_.label; }
  std::string title() const override;
  Expected<PhysicalPoint> inner_position() const override;
  Expected<PhysicalPoint> outer_position() const override;
  PhysicalSize inner_size() const override;
  PhysicalSize outer_size() const override;
  double scale_factor() const override;
  std::optional<Monitor> current_monitor() const override;
  WindowStates states() const override;
  Theme theme() const override;
  void toggle_maximize() override;

  PhysicalPoint webview_position() const override;
  PhysicalSize webview_size() const override;
  Status toggle_devtools() override;

 private:
  struct SurfaceLayout;
  SurfaceLayout surface_layout() const;
  bool on_wayland() const;
  int scale() const;

  GtkWindow* window_;
  WebKitWebView* view_;
  const WindowProperties& properties_;
};

// The monitor as the page sees it, in physical pixels, named after its output where the display
// tells the name apart from the model.
Monitor monitor_of(GdkMonitor* monitor, const std::optional<std::string>& output_name);

}  // namespace parlevo::platform::gtk
