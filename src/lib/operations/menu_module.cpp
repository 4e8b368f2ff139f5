/*
 * Implements the menu module: operations that make menu nodes, arrange them into trees, show them
 * as a window's menu bar or as a pop-up, and read or set item properties. Each node the page
 * reaches is wrapped in a MenuResource in the resource table. known_ maps a node to its open
 * resource id, so describing a node again returns the same rid while that resource lives. made_
 * holds weak references that count the page's live nodes against max_items. Every change goes
 * through changed(), which redraws the surface and any other hook. User picks come back through
 * item_picked.
 */
#include "lib/operations/menu_module.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "lib/operations/image.hpp"

namespace parlevo {
namespace {

using menu::ItemKind;
using menu::MenuNode;
using menu::PredefinedAction;
using NodePtr = std::shared_ptr<MenuNode>;

constexpr std::string_view click_event = "menu-item-click";

// The members of menu|new that each kind takes; any other is refused, so that a mistaken
// `checked` on a normal item does not pass unnoticed.
bool takes(ItemKind kind, std::string_view member) {
  // Menus and separators show no text, so `text` and `enabled` are refused for them, and every
  // other kind takes both.
  const bool plain = kind == ItemKind::menu || kind == ItemKind::separator;
  if (member == "text" || member == "enabled")
    return !plain;
  if (member == "checked")
    return kind == ItemKind::check;
  // Menus, submenus and separators take no accelerator.
  if (member == "accelerator")
    return kind == ItemKind::normal || kind == ItemKind::check || kind == ItemKind::icon ||
           kind == ItemKind::predefined;
  if (member == "icon")
    return kind == ItemKind::icon;
  if (member == "items")
    return kind == ItemKind::menu || kind == ItemKind::submenu;
  // A member not named above is refused for every kind. For example, takes(check, "checked") is
  // true and takes(normal, "checked") is false.
  return member == "item" && kind == ItemKind::predefined;
}

// Text for failure messages with the right article; kinds not listed fall back to "a <kind name>
// item".
std::string a_kind(ItemKind kind) {
  switch (kind) {
    case ItemKind::menu:
      return "a menu";
    case ItemKind::submenu:
      return "a submenu";
    case ItemKind::icon:
      return "an icon item";
    default:
      return fmt::format("a {} item", menu::kind_name(kind));
  }
}

// The text and accelerator that a predefined item has unless the page gives its own text.
std::pair<std::string, std::string_view> predefined_defaults(PredefinedAction action,
                                                             std::string_view product_name) {
  // The about item has text but no shortcut, and a separator gets empty text and no accelerator.
  switch (action) {
    case PredefinedAction::undo:
      return {"Undo", "Ctrl+Z"};
    case PredefinedAction::redo:
      return {"Redo", "Ctrl+Shift+Z"};
    case PredefinedAction::cut:
      return {"Cut", "Ctrl+X"};
    case PredefinedAction::copy:
      return {"Copy", "Ctrl+C"};
    case PredefinedAction::paste:
      return {"Paste", "Ctrl+V"};
    case PredefinedAction::select_all:
      return {"Select All", "Ctrl+A"};
    case PredefinedAction::about:
      return {fmt::format("About {}", product_name), ""};
    case PredefinedAction::separator:
      break;
  }
  return {"", ""};
}

NodePtr make_predefined(PredefinedAction action, std::string id, std::string_view product_name) {
  auto node = MenuNode::make_predefined(action, std::move(id));
  const auto [text, accelerator] = predefined_defaults(action, product_name);
  node->set_text(text);
  // An empty accelerator means none. Only the fixed texts above reach the parser here, and its
  // result is used without a check.
  if (!accelerator.empty())
    node->set_accelerator(*menu::parse_accelerator(accelerator));
  return node;
}

// The node behind the menu resource named by `key`; a failed lookup passes on the lookup's error.
Expected<NodePtr> node_argument(const OperationCall& call, std::string_view key) {
  auto resource = call.resource<MenuResource>(key);
  if (!resource)
    return Failure{resource.error()};
  return (*resource)->node();
}

// A sequence of menu resource ids.
Expected<std::vector<NodePtr>> nodes_argument(const OperationCall& call, std::string_view key) {
  auto member = call.arguments.member(key);
  if (!member)
    return Failure{member.error()};
  const nlohmann::json& list = **member;
  if (!list.is_array())
    return call.arguments.invalid(
        key, fmt::format("invalid type: {}, expected a sequence", json_kind(list)));
  std::vector<NodePtr> nodes;
  // Each element must be an unsigned integer naming an open menu resource. The first bad element
  // fails the whole call, so [3, "x"] fails on "x" and no partial list is returned.
  for (const auto& element : list) {
    if (!element.is_number_unsigned())
      return call.arguments.invalid(
          key, fmt::format("invalid type: {}, expected u64", json_kind(element)));
    auto resource = call.resources.get<MenuResource>(element.get<ResourceId>(), call.name);
    if (!resource)
      return Failure{resource.error()};
    nodes.push_back((*resource)->node());
  }
  return nodes;
}

// An absent accelerator gives an empty optional, and text that does not parse fails the call with
// the parser's message.
Expected<std::optional<menu::Accelerator>> accelerator_argument(const OperationCall& call) {
  auto text = call.arguments.optional_string("accelerator");
  if (!text)
    return Failure{text.error()};
  if (!*text)
    return std::optional<menu::Accelerator>();
  auto accelerator = menu::parse_accelerator(**text);
  if (!accelerator)
    return call.failure(accelerator.error());
  return std::optional<menu::Accelerator>(std::move(*accelerator));
}

// {x, y} in the web view, or absent.
Expected<std::optional<platform::ViewPoint>> point_argument(const OperationCall& call) {
  auto member = call.arguments.optional_member("at");
  if (!member)
    return Failure{member.error()};
  if (!*member)
    return std::optional<platform::ViewPoint>();
  if (!(*member)->is_object())
    return call.arguments.invalid(
        "at", fmt::format("invalid type: {}, expected a map with x and y", json_kind(**member)));
  // The `at` object is wrapped as call arguments, so x and y go through the same number checks as
  // top-level members.
  const CallArguments inner = **member;
  const ArgumentReader point(inner, call.name);
  auto x = point.number("x");
  if (!x)
    return Failure{x.error()};
  auto y = point.number("y");
  if (!y)
    return Failure{y.error()};
  return std::optional<platform::ViewPoint>(platform::ViewPoint{*x, *y});
}

}  // namespace

// An absent or null member gives no icon; otherwise the image's width, height and RGBA bytes make
// up the Icon.
Expected<std::optional<menu::Icon>> icon_argument(const OperationCall& call, std::string_view key) {
  auto image = call.optional_resource<Image>(key);
  if (!image)
    return Failure{image.error()};
  if (!*image)
    return std::optional<menu::Icon>();
  return std::optional<menu::Icon>(
      menu::Icon{(*image)->width(), (*image)->height(), (*image)->rgba()});
}

MenuModule::MenuModule(platform::MenuSurface& surface, AppHandle app, std::string window_label,
                       std::string product_name)
    : ShellModule("menu"),
      surface_(surface),
      app_(std::move(app)),
      window_label_(std::move(window_label)),
      product_name_(std::move(product_name)) {
  add_operations();
  add_property_operations();
}

// Every change made for the page ends here. The platform surface redraws, and so does whatever
// registered through on_change, such as a tray icon.
void MenuModule::changed() {
  surface_.refresh();
  if (redraw_elsewhere_)
    redraw_elsewhere_();
}

void MenuModule::item_picked(MenuNode& item) {
  // Predefined items are carried out by the platform for this window and emit no click event. A
  // check item flips its mark before the event, so a page that asks on the click sees the new
  // state. The emit's result is ignored.
  if (item.kind() == ItemKind::predefined) {
    surface_.perform(window_label_, item.action());
    return;
  }
  if (item.kind() == ItemKind::check) {
    item.set_checked(!item.checked());
    changed();
  }
  (void)app_.emit(click_event, {{"id", item.id()}});
}

// The surface stops showing the old page's menus, and both registries are emptied, so the count
// against max_items starts from zero for the new page.
void MenuModule::new_document() {
  surface_.clear();
  known_.clear();
  made_.clear();
}

// Expired entries are swept only when the limit would be passed. For example, with 10000 entries
// of which 30 have expired, asking for 12 sweeps down to 9970, and 9982 fits.
Status MenuModule::make_room(const OperationCall& call, std::size_t count) {
  if (made_.size() + count > max_items)
    std::erase_if(made_, [](const auto& made) { return made.expired(); });
  if (made_.size() + count > max_items)
    return call.failure(
        fmt::format("the page has {} menus and items, and may have at most {}: close some first",
                    made_.size(), max_items));
  return {};
}

nlohmann::json MenuModule::describe(ResourceTable& resources, const NodePtr& node) {
  // Entries whose resource was closed are dropped first, which keeps the map from growing with
  // closed resources.
  std::erase_if(known_, [](const auto& entry) { return entry.second.second.expired(); });
  auto& entry = known_[node.get()];
  // A node whose resource is still open gets its old rid back. Otherwise a new MenuResource is
  // added to the table and recorded under the node.
  if (entry.second.expired()) {
    auto resource = std::make_shared<MenuResource>(node);
    entry = {resources.add(resource), resource};
  }
  return {{"id", node->id()}, {"kind", menu::kind_name(node->kind())}, {"rid", entry.first}};
}

void MenuModule::add_operations() {
  // {kind, id?, text?, enabled?, checked?, accelerator?, icon?, items?, item?} -> {rid, id}
  add("new", [this](const OperationCall& call) -> OperationResult {
    auto kind_text = call.arguments.string("kind");
    if (!kind_text)
      return Failure{kind_text.error()};
    const auto kind = menu::kind_from_name(*kind_text);
    if (!kind)
      return call.failure(fmt::format(
          "unknown kind `{}`; the kinds are menu, submenu, normal, check, icon, separator and "
          "predefined",
          *kind_text));
    // Every given member is checked against the kind before anything is made. A stray member
    // therefore fails the call without taking a slot or an item number.
    for (const char* member :
         {"text", "enabled", "checked", "accelerator", "icon", "items", "item"}) {
      auto given = call.arguments.optional_member(member);
      if (!given)
        return Failure{given.error()};
      if (*given && !takes(*kind, member))
        return call.failure(fmt::format("{} takes no `{}`", a_kind(*kind), member));
    }
    auto id = call.arguments.optional_string("id");
    if (!id)
      return Failure{id.error()};
    // Room is checked before the id is numbered. An automatic id such as item-7 uses up its
    // counter value even if a later argument fails, so numbers can be skipped.
    if (auto room = make_room(call, 1); !room)
      return Failure{room.error()};
    std::string item_id = *id ? **id : fmt::format("item-{}", next_item_number_++);

    NodePtr node;
    // A predefined item needs `item` naming its action, and its default text and accelerator are
    // set while it is made.
    if (*kind == ItemKind::predefined) {
      auto action_name = call.arguments.string("item");
      if (!action_name)
        return Failure{action_name.error()};
      const auto action = menu::action_from_name(*action_name);
      if (!action)
        return call.failure(fmt::format(
            "unknown predefined item `{}`; the predefined items here are separator, undo, redo, "
            "cut, copy, paste, selectAll and about",
            *action_name));
      node = make_predefined(*action, std::move(item_id), product_name_);
    } else {
      node = MenuNode::make(*kind, std::move(item_id));
    }
    auto text = call.arguments.optional_string("text");
    if (!text)
      return Failure{text.error()};
    // Given text replaces the predefined default set above.
    if (*text)
      node->set_text(**text);
    auto enabled = call.arguments.optional_boolean("enabled");
    if (!enabled)
      return Failure{enabled.error()};
    // `enabled` defaults to true and `checked` to false for every kind; takes() has already
    // refused either member for a kind that lacks it.
    node->set_enabled(enabled->value_or(true));
    auto checked = call.arguments.optional_boolean("checked");
    if (!checked)
      return Failure{checked.error()};
    node->set_checked(checked->value_or(false));
    auto accelerator = accelerator_argument(call);
    if (!accelerator)
      return Failure{accelerator.error()};
    // The accelerator is set only when given, so a predefined item keeps its default shortcut.
    if (*accelerator)
      node->set_accelerator(std::move(*accelerator));
    auto icon = icon_argument(call, "icon");
    if (!icon)
      return Failure{icon.error()};
    // Non-icon kinds get an empty icon here, because takes() refused `icon` for them.
    node->set_icon(std::move(*icon));
    // A failed read of `items` is skipped here, because the check loop above already read that
    // member successfully.
    if (auto items = call.arguments.optional_member("items"); items && *items) {
      auto nodes = nodes_argument(call, "items");
      if (!nodes)
        return Failure{nodes.error()};
      if (auto added = node->append(*nodes); !added)
        return call.failure(added.error());
    }
    // Only the new node is counted; the children it was given were counted when they were made.
    count_in(node);
    auto resource = std::make_shared<MenuResource>(node);
    const ResourceId rid = call.resources.add(resource);
    // The rid is recorded so later describe calls for this node return it instead of opening
    // another resource.
    known_[node.get()] = {rid, resource};
    return nlohmann::json{{"id", node->id()}, {"rid", rid}};
  });

  // {rid, items} -> null; insert also takes {position}
  const auto put = [this](std::string_view where) {
    return [this, where](const OperationCall& call) -> OperationResult {
      auto menu = node_argument(call, "rid");
      if (!menu)
        return Failure{menu.error()};
      auto items = nodes_argument(call, "items");
      if (!items)
        return Failure{items.error()};
      // prepend inserts at 0, append at the current end, and insert at `position`. A position
      // above SIZE_MAX is clamped, and judging it against the item count is left to insert().
      std::size_t position = where == "prepend" ? 0 : (*menu)->items().size();
      if (where == "insert") {
        auto at = call.arguments.integer<std::uint64_t>("position");
        if (!at)
          return Failure{at.error()};
        position = static_cast<std::size_t>(std::min<std::uint64_t>(*at, SIZE_MAX));
      }
      if (auto added = (*menu)->insert(position, *items); !added)
        return call.failure(added.error());
      // The surface redraws only after a successful change; a failed insert returns before this.
      changed();
      return nlohmann::json();
    };
  };
  add("append", put("append"));
  add("prepend", put("prepend"));
  add("insert", put("insert"));

  // {rid, item} -> null
  add("remove", [this](const OperationCall& call) -> OperationResult {
    auto menu = node_argument(call, "rid");
    if (!menu)
      return Failure{menu.error()};
    auto item = node_argument(call, "item");
    if (!item)
      return Failure{item.error()};
    // Whether `item` is in the menu is judged by remove(), whose failure text is passed on.
    if (auto removed = (*menu)->remove(**item); !removed)
      return call.failure(removed.error());
    changed();
    return nlohmann::json();
  });
  // {rid, position} -> the removed item's {rid, id, kind}
  add("remove_at", [this](const OperationCall& call) -> OperationResult {
    auto menu = node_argument(call, "rid");
    if (!menu)
      return Failure{menu.error()};
    auto position = call.arguments.integer<std::uint64_t>("position");
    if (!position)
      return Failure{position.error()};
    // This is checked before remove_at so that a node without items fails with a text naming its
    // kind.
    if (!(*menu)->holds_items())
      return call.failure(fmt::format("{} holds no items", a_kind((*menu)->kind())));
    auto removed =
        (*menu)->remove_at(static_cast<std::size_t>(std::min<std::uint64_t>(*position, SIZE_MAX)));
    if (!removed)
      return call.failure(removed.error());
    changed();
    // The removed node is described again: its open rid if the page still holds one, or a new
    // resource so the page can still reach it.
    return describe(call.resources, *removed);
  });
  // {rid} -> [{rid, id, kind}]
  add("items", [this](const OperationCall& call) -> OperationResult {
    auto menu = node_argument(call, "rid");
    if (!menu)
      return Failure{menu.error()};
    if (!(*menu)->holds_items())
      return call.failure(fmt::format("{} holds no items", a_kind((*menu)->kind())));
    auto list = nlohmann::json::array();
    // Each child gets the same rid as before while its resource is open, so listing twice does not
    // open duplicates.
    for (const auto& item : (*menu)->items())
      list.push_back(describe(call.resources, item));
    return list;
  });
  // {rid, id} -> {rid, id, kind} or null
  add("get", [this](const OperationCall& call) -> OperationResult {
    auto menu = node_argument(call, "rid");
    if (!menu)
      return Failure{menu.error()};
    auto id = call.arguments.string("id");
    if (!id)
      return Failure{id.error()};
    // The result is null JSON when no node with that id is found.
    const auto found = (*menu)->find(*id);
    return found ? describe(call.resources, found) : nlohmann::json();
  });

  // {rid, at?: {x, y}, window?} -> null
  add("popup", [this](const OperationCall& call) -> OperationResult {
    auto menu = node_argument(call, "rid");
    if (!menu)
      return Failure{menu.error()};
    if (!(*menu)->holds_items())
      return call.failure(
          fmt::format("{} cannot pop up: only a menu or a submenu can", a_kind((*menu)->kind())));
    auto at = point_argument(call);
    if (!at)
      return Failure{at.error()};
    auto window = call.arguments.optional_string("window");
    if (!window)
      return Failure{window.error()};
    // Without `window`, the module's own window is used; without `at`, the position is left to the
    // surface.
    if (auto shown = surface_.popup(window->value_or(window_label_), *menu, *at); !shown)
      return call.failure(shown.error());
    return nlohmann::json();
  });

  // {} -> {rid, id}: an Edit menu with the editing actions and a Help menu with "About".
  add("create_default", [this](const OperationCall& call) -> OperationResult {
    // The menu bar, two submenus, eight editing items and "About".
    if (auto room = make_room(call, 12); !room)
      return Failure{room.error()};
    // Automatic ids follow creation order: Edit, its eight items, Help, About, then the bar. With
    // the counter at 1, Edit is item-1, About is item-11 and the bar is item-12.
    const auto next_id = [this] { return fmt::format("item-{}", next_item_number_++); };
    auto edit = MenuNode::make(ItemKind::submenu, next_id());
    edit->set_text("&Edit");
    std::vector<NodePtr> editing;
    for (const auto action :
         {PredefinedAction::undo, PredefinedAction::redo, PredefinedAction::separator,
          PredefinedAction::cut, PredefinedAction::copy, PredefinedAction::paste,
          PredefinedAction::separator, PredefinedAction::select_all})
      editing.push_back(make_predefined(action, next_id(), product_name_));
    (void)edit->append(editing);
    auto help = MenuNode::make(ItemKind::submenu, next_id());
    help->set_text("&Help");
    (void)help->append({make_predefined(PredefinedAction::about, next_id(), product_name_)});
    auto bar = MenuNode::make(ItemKind::menu, next_id());
    (void)bar->append({edit, help});
    // Twelve nodes are counted: the bar, Edit and Help, Edit's eight children and About, which
    // matches the room asked for above.
    for (const auto& made : {bar, edit, help})
      count_in(made);
    for (const auto& made : edit->items())
      count_in(made);
    count_in(help->items().front());
    // Only the bar gets a resource; the page reaches the submenus and items through `items` or
    // `get`, which open theirs on demand.
    auto described = describe(call.resources, bar);
    // The kind is dropped so the reply has the same shape as `new`.
    return nlohmann::json{{"id", described["id"]}, {"rid", described["rid"]}};
  });

  // {rid, window?} -> null. The application's menu is the window's menu bar here: there is one
  // window, and no menu bar of the desktop's own.
  const auto set_menu_bar = [this](bool names_window) {
    return [this, names_window](const OperationCall& call) -> OperationResult {
      auto menu = node_argument(call, "rid");
      if (!menu)
        return Failure{menu.error()};
      // Only the top-level menu kind can be a bar. set_as_app_menu never reads `window` and always
      // uses the module's window, while set_as_window_menu reads `window`.
      if ((*menu)->kind() != ItemKind::menu)
        return call.failure(
            fmt::format("{} cannot be a menu bar: only a menu can", a_kind((*menu)->kind())));
      std::optional<std::string> window;
      if (names_window) {
        auto named = call.arguments.optional_string("window");
        if (!named)
          return Failure{named.error()};
        window = *named;
      }
      if (auto set = surface_.set_window_menu(window.value_or(window_label_), *menu); !set)
        return call.failure(set.error());
      return nlohmann::json();
    };
  };
  add("set_as_app_menu", set_menu_bar(false));
  add("set_as_window_menu", set_menu_bar(true));

  // {rid} -> null. The desktop's own help and windows menus exist only on macOS: the submenu is
  // checked and left as it is.
  const auto mac_only = [](const OperationCall& call) -> OperationResult {
    // This only checks that rid names a submenu and returns null; the surface is not touched.
    auto menu = node_argument(call, "rid");
    if (!menu)
      return Failure{menu.error()};
    if ((*menu)->kind() != ItemKind::submenu)
      return call.failure(fmt::format("{} is not a submenu", a_kind((*menu)->kind())));
    return nlohmann::json();
  };
  add("set_as_help_menu", mac_only);
  add("set_as_windows_menu", mac_only);
}

void MenuModule::add_property_operations() {
  // Runs `body` on the item named by `rid` when its kind has the property `what`.
  using Body = std::function<OperationResult(const OperationCall&, MenuNode&)>;
  // `what` names the property in the failure text. For example, is_checked on a submenu fails with
  // "a submenu has no check mark".
  const auto on_item = [](std::string_view what, std::function<bool(const MenuNode&)> has,
                          Body body) {
    return [what, has = std::move(has),
            body = std::move(body)](const OperationCall& call) -> OperationResult {
      auto node = node_argument(call, "rid");
      if (!node)
        return Failure{node.error()};
      if (!has(**node))
        return call.failure(fmt::format("{} has no {}", a_kind((*node)->kind()), what));
      return body(call, **node);
    };
  };
  const auto has_text = [](const MenuNode& node) { return node.has_text(); };
  const auto is_check = [](const MenuNode& node) { return node.kind() == ItemKind::check; };
  // A submenu has text but takes no accelerator, which matches what takes() allows in `new`.
  const auto has_accelerator = [](const MenuNode& node) {
    return node.has_text() && node.kind() != ItemKind::submenu;
  };
  const auto is_icon = [](const MenuNode& node) { return node.kind() == ItemKind::icon; };
  // Sets a yes/no property of the item from the boolean member `key`.
  const auto bool_setter = [this](std::string key, void (MenuNode::*set)(bool)) -> Body {
    return [this, key = std::move(key), set](const OperationCall& call,
                                             MenuNode& node) -> OperationResult {
      auto value = call.arguments.boolean(key);
      if (!value)
        return Failure{value.error()};
      (node.*set)(*value);
      changed();
      return nlohmann::json();
    };
  };

  add("text",
      on_item("text", has_text,
              [](const OperationCall&, MenuNode& node) -> OperationResult { return node.text(); }));
  add("set_text", on_item("text", has_text,
                          [this](const OperationCall& call, MenuNode& node) -> OperationResult {
                            auto text = call.arguments.string("text");
                            if (!text)
                              return Failure{text.error()};
                            node.set_text(std::move(*text));
                            changed();
                            return nlohmann::json();
                          }));
  // The enabled state is gated by has_text, the same test as text.
  add("is_enabled", on_item("enabled state", has_text,
                            [](const OperationCall&, MenuNode& node) -> OperationResult {
                              return node.enabled();
                            }));
  add("set_enabled",
      on_item("enabled state", has_text, bool_setter("enabled", &MenuNode::set_enabled)));
  add("set_accelerator",
      on_item("accelerator", has_accelerator,
              [this](const OperationCall& call, MenuNode& node) -> OperationResult {
                // Unlike in `new`, the member must be given. Whatever accelerator_argument yields,
                // including an empty value, is handed to set_accelerator.
                if (auto given = call.arguments.member("accelerator"); !given)
                  return Failure{given.error()};
                auto accelerator = accelerator_argument(call);
                if (!accelerator)
                  return Failure{accelerator.error()};
                node.set_accelerator(std::move(*accelerator));
                changed();
                return nlohmann::json();
              }));
  add("is_checked",
      on_item("check mark", is_check, [](const OperationCall&, MenuNode& node) -> OperationResult {
        return node.checked();
      }));
  add("set_checked",
      on_item("check mark", is_check, bool_setter("checked", &MenuNode::set_checked)));
  add("set_icon", on_item("icon", is_icon,
                          [this](const OperationCall& call, MenuNode& node) -> OperationResult {
                            // The member must be given. A null value yields no icon through
                            // icon_argument, and that is passed to set_icon as it is.
                            if (auto given = call.arguments.member("icon"); !given)
                              return Failure{given.error()};
                            auto icon = icon_argument(call, "icon");
                            if (!icon)
                              return Failure{icon.error()};
                            node.set_icon(std::move(*icon));
                            changed();
                            return nlohmann::json();
                          }));
}

}  // namespace parlevo
