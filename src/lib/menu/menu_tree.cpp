/*
 * Builds and edits a tree of menu nodes held by shared pointers, each node keeping a raw pointer
 * to the node that holds it. insert() checks a whole batch before changing anything, so a rejected
 * batch leaves the menu as it was. remove(), remove_at() and the destructor clear the parent
 * pointer of each item they let go. The name tables map item kinds and predefined actions to and
 * from the names the page uses.
 */
#include "lib/menu/menu_tree.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace parlevo::menu {
namespace {

constexpr std::array<std::pair<ItemKind, std::string_view>, 7> kind_names{{
    {ItemKind::menu, "menu"},
    {ItemKind::submenu, "submenu"},
    {ItemKind::normal, "normal"},
    {ItemKind::check, "check"},
    {ItemKind::icon, "icon"},
    {ItemKind::separator, "separator"},
    {ItemKind::predefined, "predefined"},
}};

constexpr std::array<std::pair<PredefinedAction, std::string_view>, 8> action_names{{
    {PredefinedAction::separator, "separator"},
    {PredefinedAction::undo, "undo"},
    {PredefinedAction::redo, "redo"},
    {PredefinedAction::cut, "cut"},
    {PredefinedAction::copy, "copy"},
    {PredefinedAction::paste, "paste"},
    {PredefinedAction::select_all, "selectAll"},
    {PredefinedAction::about, "about"},
}};

template <class Table, class Key>
auto name_of(const Table& table, Key key) {
  // The key must have a row in the table, because the result of find is dereferenced without a
  // check.
  return std::ranges::find(table, key, &Table::value_type::first)->second;
}

template <class Table>
auto value_of(const Table& table, std::string_view name)
    -> std::optional<typename Table::value_type::first_type> {
  const auto found = std::ranges::find(table, name, &Table::value_type::second);
  if (found == table.end())
    return std::nullopt;
  return found->first;
}

}  // namespace

std::string_view kind_name(ItemKind kind) {
  return name_of(kind_names, kind);
}
std::optional<ItemKind> kind_from_name(std::string_view name) {
  return value_of(kind_names, name);
}
std::string_view action_name(PredefinedAction action) {
  return name_of(action_names, action);
}
std::optional<PredefinedAction> action_from_name(std::string_view name) {
  return value_of(action_names, name);
}

MenuNode::MenuNode(ItemKind kind, std::string id, PredefinedAction action)
    : kind_(kind), id_(std::move(id)), action_(action) {}

std::shared_ptr<MenuNode> MenuNode::make(ItemKind kind, std::string id) {
  return std::shared_ptr<MenuNode>(new MenuNode(kind, std::move(id), PredefinedAction::separator));
}

std::shared_ptr<MenuNode> MenuNode::make_predefined(PredefinedAction action, std::string id) {
  return std::shared_ptr<MenuNode>(new MenuNode(ItemKind::predefined, std::move(id), action));
}

MenuNode::~MenuNode() {
  // Children kept alive through other shared pointers would otherwise keep a dangling parent
  // pointer, which depth() and check_insertable() follow.
  for (const auto& item : items_)
    item->parent_ = nullptr;
}

std::size_t MenuNode::depth() const {
  std::size_t depth = 0;
  // Counts this node and every holder above it, so a top menu has depth 1 and a submenu inside it
  // has depth 2.
  for (const MenuNode* node = this; node; node = node->parent_)
    ++depth;
  return depth;
}

std::size_t MenuNode::nested_depth() const {
  // A node whose holds_items() is false adds no level. Otherwise the node adds one level over its
  // deepest item.
  if (!holds_items())
    return 0;
  std::size_t below = 0;
  for (const auto& item : items_)
    below = std::max(below, item->nested_depth());
  return 1 + below;
}

Status MenuNode::check_insertable(const std::vector<std::shared_ptr<MenuNode>>& items) const {
  const std::size_t here = depth();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuNode& item = *items[i];
    if (item.kind() == ItemKind::menu)
      return fail("a menu cannot stand inside another menu: use a submenu");
    // Walking up from this node catches an item that is this node or one of its holders, which
    // would otherwise make a cycle.
    for (const MenuNode* above = this; above; above = above->parent_)
      if (above == &item)
        return fail(fmt::format("the submenu `{}` cannot stand inside itself", item.id()));
    if (item.is_placed())
      return fail(fmt::format(
          "the item `{}` already stands in a menu: an item stands in one place only, so take it "
          "out there first",
          item.id()));
    // Duplicates within the batch are caught by comparing against earlier entries, since no entry
    // is placed yet.
    for (std::size_t j = 0; j < i; ++j)
      if (items[j].get() == &item)
        return fail(fmt::format("the item `{}` is given twice: an item stands in one place only",
                                item.id()));
    // The nesting is this node's depth plus the item's own nesting: an item nesting 2 deep
    // inserted into a node at depth 3 gives 5, refused if max_depth is below 5.
    if (const std::size_t nested = here + item.nested_depth(); nested > max_depth)
      return fail(fmt::format("menus nest at most {} deep, and here they would nest {} deep",
                              max_depth, nested));
  }
  return {};
}

Status MenuNode::insert(std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items) {
  if (!holds_items())
    return fail(fmt::format("a {} item holds no items", kind_name(kind_)));
  if (position > items_.size())
    return fail(fmt::format("position {} is beyond the end of a menu of {} items", position,
                            items_.size()));
  if (Status insertable = check_insertable(items); !insertable)
    return insertable;
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
  for (const auto& item : items)
    item->parent_ = this;
  return {};
}

Status MenuNode::remove(const MenuNode& item) {
  const auto found =
      std::ranges::find_if(items_, [&](const auto& candidate) { return candidate.get() == &item; });
  if (found == items_.end())
    return fail(fmt::format("the item `{}` is not in this menu", item.id()));
  (*found)->parent_ = nullptr;
  items_.erase(found);
  return {};
}

Expected<std::shared_ptr<MenuNode>> MenuNode::remove_at(std::size_t position) {
  if (position >= items_.size())
    return fail(fmt::format("position {} is beyond the end of a menu of {} items", position,
                            items_.size()));
  // Moved out before erasing, so the caller receives the owning pointer and the parent can still
  // be cleared safely afterwards.
  auto item = std::move(items_[position]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
  item->parent_ = nullptr;
  return item;
}

std::shared_ptr<MenuNode> MenuNode::find(std::string_view id) const {
  // Searches depth-first in item order, and an item is compared before its own children, so the
  // first match in that order wins among duplicate ids. This node's own id is never compared.
  for (const auto& item : items_) {
    if (item->id() == id)
      return item;
    if (auto below = item->find(id))
      return below;
  }
  return nullptr;
}

bool MenuNode::reaches(const MenuNode& node) const {
  return this == &node ||
         std::ranges::any_of(items_, [&](const auto& item) { return item->reaches(node); });
}

// Converts '&' mnemonics to underscore mnemonics. '_' doubles to stay literal, "&&" becomes a
// literal '&', and '&' before another character becomes '_'. For example, "Save &As_" becomes
// "Save _As__", and a trailing '&' stays as it is.
std::string mnemonic_label(std::string_view text) {
  std::string label;
  label.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      label += "__";
    } else if (c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
      label += '&';
      ++i;
    } else if (c == '&' && i + 1 < text.size()) {
      label += '_';
    } else {
      label += c;
    }
  }
  return label;
}

}  // namespace parlevo::menu
