#pragma once
// The "tray" module: icons in the desktop's system tray, each a resource of the page with an id
// of the page's choosing, an icon, a title, a tooltip and a menu. A click on the icon reaches the
// page as the event "tray-icon-click"; a picked menu item as the menu module's event.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"
#include "lib/operations/menu_module.hpp"
#include "lib/operations/shell_module.hpp"
#include "lib/platform/tray_icon.hpp"

namespace parlevo {

class TrayResource final : public Resource {
 public:
  static constexpr std::string_view kind_name = "tray icon";
  TrayResource(std::string id, std::unique_ptr<platform::TrayIcon> icon)
      : id_(std::move(id)), icon_(std::move(icon)) {}
  std::string_view kind() const override { return kind_name; }
  const std::string& id() const { return id_; }
  platform::TrayIcon& icon() const { return *icon_; }
  ResourceId rid = 0;

 private:
  std::string id_;
  std::unique_ptr<platform::TrayIcon> icon_;
};

class TrayModule final : public ShellModule {
 public:
  // How many tray icons the page may show at once. A program needs one or two; every icon
  // costs the desktop's panel room and the bus a name.
  static constexpr std::size_t max_icons = 16;

  using MakeTrayIcon = std::function<Expected<std::unique_ptr<platform::TrayIcon>>(
      std::string id, platform::TrayCallbacks callbacks)>;

  // `menus` handles picked menu items and tells this module when menus change; it must outlive
  // this module. `make_icon` is the platform's tray icon.
  TrayModule(MenuModule& menus, AppHandle app, MakeTrayIcon make_icon);

  void new_document() override { icons_.clear(); }

 private:
  void redraw_menus();
  // The page's live tray icon with this id, or null.
  std::shared_ptr<TrayResource> find_icon(std::string_view id) const;

  MenuModule& menus_;
  AppHandle app_;
  MakeTrayIcon make_icon_;
  std::map<std::string, std::weak_ptr<TrayResource>, std::less<>> icons_;  // by the page's id
  unsigned next_number_ = 1;
};

}  // namespace parlevo
