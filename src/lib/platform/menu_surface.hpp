#pragma once
// Where the page's menus appear on screen: a window's menu bar and pop-up menus. Each platform
// brings one implementation (GTK here). Everything is called on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/expected.hpp"
#include "lib/menu/menu_tree.hpp"

namespace parlevo::platform {

// A point in a window's web view, in logical pixels from its top left corner.
struct ViewPoint {
  double x = 0;
  double y = 0;
};

// Called on the main thread when the user picks an item, predefined ones included.
using MenuItemPicked = std::function<void(menu::MenuNode& item)>;

class MenuSurface {
 public:
  virtual ~MenuSurface() = default;

  // Shows `menu` as the menu bar of the window, or takes the menu bar away for null.
  virtual Status set_window_menu(std::string_view window_label,
                                 std::shared_ptr<menu::MenuNode> menu) = 0;

  // Pops `menu` up over the window's web view, at `at` or else where the mouse pointer is.
  virtual Status popup(std::string_view window_label, std::shared_ptr<menu::MenuNode> menu,
                       std::optional<ViewPoint> at) = 0;

  // Takes the menu bar away and closes an open pop-up menu: the page that made them has gone.
  virtual void clear() = 0;

  // Carries out a predefined item's action in the window: an editing command goes to its web
  // view, "about" shows the application's about box.
  virtual void perform(std::string_view window_label, menu::PredefinedAction action) = 0;

  // The menus changed: whatever shows them is drawn again soon, once for many changes.
  virtual void refresh() = 0;
};

}  // namespace parlevo::platform
