#include "lib/platform/linux/gtk_desktop_window.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/wayland_outputs.hpp"

namespace parlevo::platform::gtk {
namespace {

PhysicalPoint physical(int x, int y, int scale) {
  return {std::int64_t{x} * scale, std::int64_t{y} * scale};
}

PhysicalSize physical_size(int width, int height, int scale) {
  return {std::int64_t{width} * scale, std::int64_t{height} * scale};
}

bool contains(const Monitor& monitor, PhysicalPoint point) {
  return point.x >= monitor.position.x && point.y >= monitor.position.y &&
         point.x < monitor.position.x + monitor.size.width &&
         point.y < monitor.position.y + monitor.size.height;
}

GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState{};
}

// A Wayland client is never told where its surfaces, or the pointer, lie on the screen.
constexpr const char* no_position_on_wayland =
    "a Wayland compositor does not tell a window where it is on the screen";
constexpr const char* no_pointer_on_wayland =
    "a Wayland compositor does not tell where the pointer is on the screen";

std::vector<GdkMonitor*> gdk_monitors(GdkDisplay* display) {
  std::vector<GdkMonitor*> monitors;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    monitors.push_back(gdk_display_get_monitor(display, i));
  return monitors;
}

Monitor named_monitor(GdkDisplay* display, GdkMonitor* monitor) {
  return monitor_of(monitor, wayland_output_names(display, {monitor}).front());
}

GdkRectangle united(const GdkRectangle& a, const GdkRectangle& b) {
  GdkRectangle both{};
  gdk_rectangle_union(&a, &b, &both);
  return both;
}

// The title bar that GTK draws itself, if it draws one: its internal title bar is none of the
// window's ordinary children, only of all its children.
GtkWidget* drawn_title_bar(GtkWindow* window) {
  GtkWidget* found = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(window),
      [](GtkWidget* child, gpointer data) {
        if (gtk_widget_get_visible(child) &&
            gtk_style_context_has_class(gtk_widget_get_style_context(child),
                                        GTK_STYLE_CLASS_TITLEBAR))
          *static_cast<GtkWidget**>(data) = child;
      },
      &found);
  return found;
}

}  // namespace

// Where the window's content and the frame that the user sees lie on its surface, in logical
// pixels. Where GTK draws the decorations itself (always on Wayland, and on X11 without a window
// manager's frames), the surface also holds the title bar and, around it all, the shadow, which
// is not part of the window as the user sees it; where the window manager draws the frame, the
// surface is the content.
struct GtkDesktopWindow::SurfaceLayout {
  GdkRectangle content{};
  std::optional<GdkRectangle> drawn_frame;  // title bar and content, when GTK draws them
};

GtkDesktopWindow::SurfaceLayout GtkDesktopWindow::surface_layout() const {
  SurfaceLayout layout;
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window_));
  if (content)
    gtk_widget_get_allocation(content, &layout.content);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!content || !gdk_window || !gtk_widget_get_realized(content)) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    layout.content = {0, 0, width, height};
    return layout;
  }
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window_));
  const bool drawn_by_gtk =
      gtk_style_context_has_class(style, "csd") || gtk_style_context_has_class(style, "solid-csd");
  if (GtkWidget* title_bar = drawn_by_gtk ? drawn_title_bar(window_) : nullptr) {
    GdkRectangle bar{};
    gtk_widget_get_allocation(title_bar, &bar);
    layout.drawn_frame = united(bar, layout.content);
  } else if (drawn_by_gtk) {
    layout.drawn_frame = layout.content;
  }
  return layout;
}

Monitor monitor_of(GdkMonitor* monitor, const std::optional<std::string>& output_name) {
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work_area{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  // On X11 the model is the output's name, such as "HDMI-1"; on Wayland it is the model string
  // and the output's name comes from the compositor.
  const char* model = gdk_monitor_get_model(monitor);
  return {output_name ? *output_name : model ? model : "",
          physical(geometry.x, geometry.y, scale),
          physical_size(geometry.width, geometry.height, scale),
          physical(work_area.x, work_area.y, scale),
          physical_size(work_area.width, work_area.height, scale),
          static_cast<double>(scale)};
}

std::vector<Monitor> GdkScreenView::monitors() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  const std::vector<GdkMonitor*> found = gdk_monitors(display);
  const auto names = wayland_output_names(display, found);
  std::vector<Monitor> monitors;
  for (std::size_t i = 0; i < found.size(); ++i)
    monitors.push_back(monitor_of(found[i], names[i]));
  return monitors;
}

// Wayland has no primary monitor, and an X server may name none: the first monitor stands in.
std::optional<Monitor> GdkScreenView::primary_monitor() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary && gdk_display_get_n_monitors(display) > 0)
    primary = gdk_display_get_monitor(display, 0);
  if (!primary)
    return std::nullopt;
  return named_monitor(display, primary);
}

// GDK's own lookup answers the nearest monitor for a point outside them all; the page asks for
// the monitor at the point, so a point on no monitor has none.
std::optional<Monitor> GdkScreenView::monitor_at(PhysicalPoint point) const {
  for (const auto& monitor : monitors())
    if (contains(monitor, point))
      return monitor;
  return std::nullopt;
}

Expected<PhysicalPoint> GdkScreenView::cursor_position() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer)
    return fail("this display has no pointer");
  // GDK answers the position on the surface the pointer was last over, not on the screen.
  if (is_wayland(display))
    return fail(no_pointer_on_wayland);
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return physical(x, y, gtk_widget_get_scale_factor(window_));
}

GtkDesktopWindow::GtkDesktopWindow(GtkWindow* window, WebKitWebView* view,
                                   const WindowProperties& properties)
    : window_(window), view_(view), properties_(properties) {}

std::string GtkDesktopWindow::title() const {
  const char* title = gtk_window_get_title(window_);
  return title ? title : "";
}

double GtkDesktopWindow::scale_factor() const {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

bool GtkDesktopWindow::on_wayland() const {
  return is_wayland(gtk_widget_get_display(GTK_WIDGET(window_)));
}

int GtkDesktopWindow::scale() const {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

Expected<PhysicalPoint> GtkDesktopWindow::inner_position() const {
  if (on_wayland())
    return fail(no_position_on_wayland);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  int x = 0;
  int y = 0;
  if (gdk_window)
    gdk_window_get_origin(gdk_window, &x, &y);
  const GdkRectangle content = surface_layout().content;
  return physical(x + content.x, y + content.y, scale());
}

Expected<PhysicalPoint> GtkDesktopWindow::outer_position() const {
  if (on_wayland())
    return fail(no_position_on_wayland);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk_window)
    return physical(0, 0, scale());
  if (const auto frame = surface_layout().drawn_frame) {
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    return physical(x + frame->x, y + frame->y, scale());
  }
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  return physical(frame.x, frame.y, scale());
}

PhysicalSize GtkDesktopWindow::inner_size() const {
  const GdkRectangle content = surface_layout().content;
  return physical_size(content.width, content.height, scale());
}

PhysicalSize GtkDesktopWindow::outer_size() const {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  const SurfaceLayout layout = surface_layout();
  if (layout.drawn_frame)
    return physical_size(layout.drawn_frame->width, layout.drawn_frame->height, scale());
  if (!gdk_window)
    return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  return physical_size(frame.width, frame.height, scale());
}

std::optional<Monitor> GtkDesktopWindow::current_monitor() const {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk_window)
    return std::nullopt;
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window_)), gdk_window);
  if (!monitor)
    return std::nullopt;
  return named_monitor(gtk_widget_get_display(GTK_WIDGET(window_)), monitor);
}

WindowStates GtkDesktopWindow::states() const {
  const GdkWindowState state = window_state(window_);
  const bool resizable = gtk_window_get_resizable(window_);
  return {
      .always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0,
      .closable = static_cast<bool>(gtk_window_get_deletable(window_)),
      .decorated = static_cast<bool>(gtk_window_get_decorated(window_)),
      .enabled = static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(window_))),
      .focused = static_cast<bool>(gtk_window_has_toplevel_focus(window_)),
      .fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0,
      // GTK 3 has no switch of its own for these two: the window manager offers them to a
      // normal window, so the configured values hold while the window is resizable.
      .maximizable = properties_.maximizable && resizable,
      .maximized = static_cast<bool>(gtk_window_is_maximized(window_)),
      .minimizable = properties_.minimizable,
      .minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0,
      .resizable = resizable,
      .visible = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_))),
  };
}

// Dark when the GTK settings ask applications for the dark variant, or when the theme itself is
// a dark one ("Adwaita-dark", or "Adwaita:dark" as GTK_THEME writes it).
Theme GtkDesktopWindow::theme() const {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_));
  gboolean prefer_dark = FALSE;
  gchar* raw_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &raw_name, nullptr);
  const GCharPtr name(raw_name);
  std::string lower = name ? name.get() : "";
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool dark_theme = lower.ends_with("-dark") || lower.ends_with(":dark");
  return prefer_dark || dark_theme ? Theme::dark : Theme::light;
}

void GtkDesktopWindow::toggle_maximize() {
  if (gtk_window_is_maximized(window_))
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
}

// Relative to the content, which lies inside the title bar and shadow that GTK may draw.
PhysicalPoint GtkDesktopWindow::webview_position() const {
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window_));
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view_), content ? content : GTK_WIDGET(window_), 0, 0,
                                   &x, &y);
  return physical(x, y, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

PhysicalSize GtkDesktopWindow::webview_size() const {
  return physical_size(gtk_widget_get_allocated_width(GTK_WIDGET(view_)),
                       gtk_widget_get_allocated_height(GTK_WIDGET(view_)),
                       gtk_widget_get_scale_factor(GTK_WIDGET(view_)));
}

Status GtkDesktopWindow::toggle_devtools() {
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (!webkit_settings_get_enable_developer_extras(settings))
    return fail("the developer tools are off in this build");
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  return {};
}

}  // namespace parlevo::platform::gtk
