#pragma once
// The menus that the page builds: a tree of items that the shell shows in a window's menu bar, as
// a pop-up menu or as a tray icon's menu. The tree is the one truth; each place that shows a
// menu draws it from the tree again after a change. It belongs to the main thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/expected.hpp"
#include "lib/menu/accelerator.hpp"

namespace parlevo::menu {

enum class ItemKind { menu, submenu, normal, check, icon, separator, predefined };

// The actions that the system's toolkit already knows. Each has its own text and accelerator.
enum class PredefinedAction { separator, undo, redo, cut, copy, paste, select_all, about };

// Straight (not premultiplied) RGBA pixels, row after row without padding.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  friend bool operator==(const Icon&, const Icon&) = default;
};

std::string_view kind_name(ItemKind kind);
std::optional<ItemKind> kind_from_name(std::string_view name);
std::string_view action_name(PredefinedAction action);
std::optional<PredefinedAction> action_from_name(std::string_view name);

// A menu (the top of a tree), a submenu or an item. Menus and submenus hold items. The menus
// make a tree: an item stands in one place at most, as in every toolkit's menus; a shared
// item would be drawn, numbered and walked once for every path to it, which for a few dozen
// nested insertions is more than any machine can do.
class MenuNode {
 public:
  // How deep menus may nest: a path from the top menu down to any item passes through at most
  // this many menus and submenus, the top included.
  static constexpr std::size_t max_depth = 16;

  static std::shared_ptr<MenuNode> make(ItemKind kind, std::string id);
  static std::shared_ptr<MenuNode> make_predefined(PredefinedAction action, std::string id);

  ItemKind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  PredefinedAction action() const { return action_; }
  bool holds_items() const { return kind_ == ItemKind::menu || kind_ == ItemKind::submenu; }
  bool has_text() const { return kind_ != ItemKind::menu && kind_ != ItemKind::separator; }
  // A plain separator and the predefined one are drawn alike.
  bool is_separator() const {
    return kind_ == ItemKind::separator ||
           (kind_ == ItemKind::predefined && action_ == PredefinedAction::separator);
  }

  // The text as the page wrote it; '&' marks the next character as the keyboard mnemonic and
  // "&&" stands for '&' itself.
  const std::string& text() const { return text_; }
  void set_text(std::string text) { text_ = std::move(text); }
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool checked() const { return checked_; }
  void set_checked(bool checked) { checked_ = checked; }
  const std::optional<Accelerator>& accelerator() const { return accelerator_; }
  void set_accelerator(std::optional<Accelerator> accelerator) {
    accelerator_ = std::move(accelerator);
  }
  const std::optional<Icon>& icon() const { return icon_; }
  void set_icon(std::optional<Icon> icon) { icon_ = std::move(icon); }

  const std::vector<std::shared_ptr<MenuNode>>& items() const { return items_; }

  // Puts `items` at `position` (0 to the number of items) in the given order. Refuses them all
  // when one cannot go here: a menu inside another, a submenu inside itself or its own items,
  // an item that already stands in a menu or is given twice, or menus nested beyond max_depth.
  Status insert(std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items);
  Status append(const std::vector<std::shared_ptr<MenuNode>>& items) {
    return insert(items_.size(), items);
  }
  // Takes `item` out of this menu's own items; it may then be put elsewhere.
  Status remove(const MenuNode& item);
  Expected<std::shared_ptr<MenuNode>> remove_at(std::size_t position);

  // The first item with this id below this menu, depth first, submenus' items included.
  std::shared_ptr<MenuNode> find(std::string_view id) const;
  // Whether `node` is this one or stands anywhere below it.
  bool reaches(const MenuNode& node) const;
  // Whether this item stands in a menu.
  bool is_placed() const { return parent_ != nullptr; }

  // The items still stand, outside any menu, where others hold them.
  ~MenuNode();
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;

 private:
  MenuNode(ItemKind kind, std::string id, PredefinedAction action);
  // The menus and submenus from the top of this tree down to this one, both included.
  std::size_t depth() const;
  // The menus and submenus on the longest path from this one down: 0 for an item.
  std::size_t nested_depth() const;
  Status check_insertable(const std::vector<std::shared_ptr<MenuNode>>& items) const;

  ItemKind kind_;
  std::string id_;
  PredefinedAction action_;
  std::string text_;
  bool enabled_ = true;
  bool checked_ = false;
  std::optional<Accelerator> accelerator_;
  std::optional<Icon> icon_;
  std::vector<std::shared_ptr<MenuNode>> items_;
  MenuNode* parent_ = nullptr;  // the menu that holds this item: it clears this as it goes
};

// The page's text with its '&' mnemonic written the GTK way ('_'), literal underscores doubled.
std::string mnemonic_label(std::string_view text);

}  // namespace parlevo::menu
