#pragma once
// The page's menus as GTK widgets: a window's menu bar above its web view, and pop-up menus over
// the web view. Widgets are drawn from the menu tree, and drawn again after the tree changes.

#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/main_thread.hpp"
#include "lib/platform/menu_surface.hpp"
#include "lib/shell_configuration.hpp"

namespace parlevo::platform::gtk {

// Fills `shell` with widgets for the items of `menu`, replacing what it held. Picking an item
// calls `picked`, which must outlive the widgets. Accelerators go into `accelerators`, where
// they work while the group is attached to a window or an open menu.
void fill_menu_shell(GtkMenuShell* shell, const menu::MenuNode& menu, const MenuItemPicked& picked,
                     GtkAccelGroup* accelerators);

class GtkWindowMenus final : public MenuSurface {
 public:
  // `layout` is the window's vertical box whose first place the menu bar takes, above `view`.
  GtkWindowMenus(const ShellConfiguration& config, GtkWindow* window, GtkBox* layout,
                 WebKitWebView* view, MenuItemPicked picked);
  ~GtkWindowMenus() override;
  GtkWindowMenus(const GtkWindowMenus&) = delete;
  GtkWindowMenus& operator=(const GtkWindowMenus&) = delete;

  Status set_window_menu(std::string_view window_label,
                         std::shared_ptr<menu::MenuNode> menu) override;
  Status popup(std::string_view window_label, std::shared_ptr<menu::MenuNode> menu,
               std::optional<ViewPoint> at) override;
  void clear() override;
  void perform(std::string_view window_label, menu::PredefinedAction action) override;
  void refresh() override;

 private:
  Status check_window(std::string_view window_label) const;
  void redraw();
  void show_about_box();

  const ShellConfiguration& config_;
  GtkWindow* window_;    // outlives this
  GtkBox* layout_;       // owned by the window
  WebKitWebView* view_;  // owned by the window
  MenuItemPicked picked_;
  GObjectPtr<GtkAccelGroup> accelerators_;
  std::shared_ptr<menu::MenuNode> menu_bar_menu_;
  GtkWidget* menu_bar_ = nullptr;  // owned by the layout while shown
  // The open pop-up menu and the tree it shows; it is destroyed when it closes.
  GtkWidget* popup_ = nullptr;
  std::shared_ptr<menu::MenuNode> popup_menu_;
  // Last, so that it goes first: its task uses the members above.
  IdleOnce redraw_{[this] { redraw(); }};
};

}  // namespace parlevo::platform::gtk
