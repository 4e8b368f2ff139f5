#pragma once
// An icon in the desktop's system tray (notification area), with a title, a tooltip and a menu.
// Each platform brings one implementation (the freedesktop StatusNotifierItem protocol here).
// Everything is called on the main thread, callbacks included.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/expected.hpp"
#include "lib/menu/menu_tree.hpp"

namespace parlevo::platform {

// A click on the icon itself; where the tray host tells the position, in screen pixels.
struct TrayClick {
  enum class Button { left, middle, right };
  Button button = Button::left;
  int x = 0;
  int y = 0;
};

struct TrayCallbacks {
  std::function<void(menu::MenuNode& item)> item_picked;  // an item of its menu
  std::function<void(const TrayClick& click)> clicked;    // the icon itself
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  virtual void set_icon(std::optional<menu::Icon> icon) = 0;
  virtual void set_title(std::string title) = 0;
  virtual void set_tooltip(std::string tooltip) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void set_menu(std::shared_ptr<menu::MenuNode> menu) = 0;
  // Whether a left click opens the menu (true) or is reported as a click (false).
  virtual void set_menu_on_left_click(bool menu_on_left_click) = 0;
  // The menu's items changed: the tray host is told soon.
  virtual void refresh_menu() = 0;
};

// Makes a tray icon with the given id, shown once a tray host runs. Fails with a description
// when the desktop offers no way to have one (no session bus, for one).
Expected<std::unique_ptr<TrayIcon>> make_tray_icon(std::string id, TrayCallbacks callbacks);

}  // namespace parlevo::platform
