#pragma once
// The "menu" module: menus, submenus and items that the page builds, shows as the window's menu
// bar or as a pop-up menu, and hands to tray icons. Each is a resource of the page; a picked
// item reaches the page as the event "menu-item-click" with the item's id.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/menu/menu_tree.hpp"
#include "lib/operations/shell_module.hpp"
#include "lib/platform/menu_surface.hpp"

namespace parlevo {

// A menu, submenu or item that the page holds. Menus that contain it hold it too, so closing the
// resource leaves it in them.
class MenuResource final : public Resource {
 public:
  static constexpr std::string_view kind_name = "menu";
  explicit MenuResource(std::shared_ptr<menu::MenuNode> node) : node_(std::move(node)) {}
  std::string_view kind() const override { return kind_name; }
  const std::shared_ptr<menu::MenuNode>& node() const { return node_; }

 private:
  std::shared_ptr<menu::MenuNode> node_;
};

class MenuModule final : public ShellModule {
 public:
  // How many menus and items a page may have at once: far more than any real menu, and few
  // enough that building or publishing all of them stays quick.
  static constexpr std::size_t max_items = 10000;

  // `surface` shows menus in the window labelled `window_label`; `product_name` names the
  // predefined "about" item.
  MenuModule(platform::MenuSurface& surface, AppHandle app, std::string window_label,
             std::string product_name);

  // The user picked `item`, in the window or in a tray icon's menu. Main thread.
  void item_picked(menu::MenuNode& item);
  // Another place that shows menus (a tray icon) is drawn again after every change through this.
  void on_change(std::function<void()> redraw) { redraw_elsewhere_ = std::move(redraw); }

  void new_document() override;

 private:
  void add_operations();
  void add_property_operations();
  void changed();
  // Counts `count` new menus or items in, or fails when the page would have too many.
  Status make_room(const OperationCall& call, std::size_t count);
  // Keeps count of a menu or item made for the page.
  void count_in(const std::shared_ptr<menu::MenuNode>& node) { made_.push_back(node); }
  // {rid, id, kind} for the page: the item's open resource id, or a new one.
  nlohmann::json describe(ResourceTable& resources, const std::shared_ptr<menu::MenuNode>& node);

  platform::MenuSurface& surface_;
  AppHandle app_;
  std::string window_label_;
  std::string product_name_;
  std::function<void()> redraw_elsewhere_;
  // The resource id under which the page knows an item, while that resource is open.
  std::map<const menu::MenuNode*, std::pair<ResourceId, std::weak_ptr<MenuResource>>> known_;
  unsigned next_item_number_ = 1;
  // What the page made and still has (in its table, in a menu, or shown): expired entries are
  // swept out when the count reaches the limit.
  std::vector<std::weak_ptr<menu::MenuNode>> made_;
};

// The image resource named by the member `key` as an icon; absent or null: none.
Expected<std::optional<menu::Icon>> icon_argument(const OperationCall& call, std::string_view key);

}  // namespace parlevo
