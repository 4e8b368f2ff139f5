#include "lib/operations/tray_module.hpp"

#include <fmt/format.h>

#include "lib/operations/image.hpp"

namespace parlevo {
namespace {

constexpr std::string_view click_event = "tray-icon-click";

std::string_view button_name(platform::TrayClick::Button button) {
  switch (button) {
    case platform::TrayClick::Button::left:
      return "left";
    case platform::TrayClick::Button::middle:
      return "middle";
    case platform::TrayClick::Button::right:
      return "right";
  }
  return "left";
}

Expected<std::shared_ptr<TrayResource>> tray_argument(const OperationCall& call) {
  return call.resource<TrayResource>("rid");
}

// The menu named by `key`; absent or null: none.
Expected<std::shared_ptr<menu::MenuNode>> menu_argument(const OperationCall& call,
                                                        std::string_view key) {
  auto menu = call.optional_resource<MenuResource>(key);
  if (!menu)
    return Failure{menu.error()};
  if (!*menu)
    return std::shared_ptr<menu::MenuNode>();
  if (!(*menu)->node()->holds_items())
    // The id decoded above, so reading it again cannot fail.
    return call.failure(fmt::format("resource {} is a {} item, not a menu",
                                    call.arguments.integer<ResourceId>(key).value(),
                                    menu::kind_name((*menu)->node()->kind())));
  return (*menu)->node();
}

// The member `key` as a string, or none when it is absent or null.
Expected<std::optional<std::string>> optional_text(const OperationCall& call,
                                                   std::string_view key) {
  return call.arguments.optional_string(key);
}

// An operation {rid, <key>: value or null} -> null that decodes the member with `decode`
// (call, key) -> Expected<value> and hands the value to the tray icon with `apply`. The member
// must be given, if only as null.
template <class Decode, class Apply>
ShellModule::Operation set_member(std::string key, Decode decode, Apply apply) {
  return [key = std::move(key), decode, apply](const OperationCall& call) -> OperationResult {
    auto tray = tray_argument(call);
    if (!tray)
      return Failure{tray.error()};
    if (auto given = call.arguments.member(key); !given)
      return Failure{given.error()};
    auto value = decode(call, key);
    if (!value)
      return Failure{value.error()};
    apply((*tray)->icon(), std::move(*value));
    return nlohmann::json();
  };
}

}  // namespace

TrayModule::TrayModule(MenuModule& menus, AppHandle app, MakeTrayIcon make_icon)
    : ShellModule("tray"), menus_(menus), app_(std::move(app)), make_icon_(std::move(make_icon)) {
  menus_.on_change([this] { redraw_menus(); });

  // {id?, icon?, menu?, tooltip?, title?, visible?, showMenuOnLeftClick?, iconAsTemplate?,
  //  tempDirPath?} -> {rid, id}
  add("new", [this](const OperationCall& call) -> OperationResult {
    auto id = call.arguments.optional_string("id");
    if (!id)
      return Failure{id.error()};
    auto icon = icon_argument(call, "icon");
    if (!icon)
      return Failure{icon.error()};
    auto menu = menu_argument(call, "menu");
    if (!menu)
      return Failure{menu.error()};
    auto tooltip = call.arguments.optional_string("tooltip");
    if (!tooltip)
      return Failure{tooltip.error()};
    auto title = call.arguments.optional_string("title");
    if (!title)
      return Failure{title.error()};
    auto visible = call.arguments.optional_boolean("visible");
    if (!visible)
      return Failure{visible.error()};
    auto menu_on_left_click = call.arguments.optional_boolean("showMenuOnLeftClick");
    if (!menu_on_left_click)
      return Failure{menu_on_left_click.error()};
    if (auto as_template = call.arguments.optional_boolean("iconAsTemplate"); !as_template)
      return Failure{as_template.error()};
    if (auto folder = call.arguments.optional_string("tempDirPath"); !folder)
      return Failure{folder.error()};

    std::string tray_id = *id ? **id : fmt::format("tray-{}", next_number_++);
    if (find_icon(tray_id))
      return call.failure(fmt::format("a tray icon with the id `{}` already exists", tray_id));
    std::erase_if(icons_, [](const auto& icon) { return icon.second.expired(); });
    if (icons_.size() >= max_icons)
      return call.failure(fmt::format(
          "the page has {} tray icons, as many as it may have: remove one first", icons_.size()));

    platform::TrayCallbacks callbacks{
        [this](menu::MenuNode& item) { menus_.item_picked(item); },
        [app = app_, tray_id](const platform::TrayClick& click) {
          (void)app.emit(click_event, {{"button", button_name(click.button)},
                                       {"id", tray_id},
                                       {"position", {{"x", click.x}, {"y", click.y}}}});
        }};
    auto made = make_icon_(tray_id, std::move(callbacks));
    if (!made)
      return call.failure(made.error());
    platform::TrayIcon& tray = **made;
    if (*icon)
      tray.set_icon(std::move(*icon));
    tray.set_menu(*menu);
    tray.set_tooltip(tooltip->value_or(""));
    tray.set_title(title->value_or(""));
    tray.set_menu_on_left_click(menu_on_left_click->value_or(true));
    tray.set_visible(visible->value_or(true));

    auto resource = std::make_shared<TrayResource>(tray_id, std::move(made).value());
    resource->rid = call.resources.add(resource);
    icons_[tray_id] = resource;
    return nlohmann::json{{"id", tray_id}, {"rid", resource->rid}};
  });

  // {id} -> {rid, id}, or null when no tray icon of the page has that id
  add("get_by_id", [this](const OperationCall& call) -> OperationResult {
    auto id = call.arguments.string("id");
    if (!id)
      return Failure{id.error()};
    const auto tray = find_icon(*id);
    if (!tray)
      return nlohmann::json();
    return nlohmann::json{{"id", tray->id()}, {"rid", tray->rid}};
  });
  // {id} -> null; the icon leaves the tray and its resource is released
  add("remove_by_id", [this](const OperationCall& call) -> OperationResult {
    auto id = call.arguments.string("id");
    if (!id)
      return Failure{id.error()};
    const auto tray = find_icon(*id);
    if (!tray)
      return call.failure(fmt::format("there is no tray icon with the id `{}`", *id));
    icons_.erase(*id);
    return OperationResult::from(call.resources.close(tray->rid, call.name));
  });

  // {rid, icon: image rid or null (the application's icon)} -> null
  add("set_icon", set_member("icon", icon_argument,
                             [](platform::TrayIcon& tray, std::optional<menu::Icon> icon) {
                               tray.set_icon(std::move(icon));
                             }));
  // {rid, menu: menu rid or null} -> null
  add("set_menu", set_member("menu", menu_argument,
                             [](platform::TrayIcon& tray, std::shared_ptr<menu::MenuNode> menu) {
                               tray.set_menu(std::move(menu));
                             }));
  // {rid, <key>: string or null} -> null
  const auto set_text = [](std::string key, void (platform::TrayIcon::*set)(std::string)) {
    return set_member(std::move(key), optional_text,
                      [set](platform::TrayIcon& tray, std::optional<std::string> text) {
                        (tray.*set)(text.value_or(""));
                      });
  };
  add("set_tooltip", set_text("tooltip", &platform::TrayIcon::set_tooltip));
  add("set_title", set_text("title", &platform::TrayIcon::set_title));
  // {rid, <key>: boolean} -> null
  const auto set_flag = [](std::string key, void (platform::TrayIcon::*set)(bool)) {
    return [key, set](const OperationCall& call) -> OperationResult {
      auto tray = tray_argument(call);
      if (!tray)
        return Failure{tray.error()};
      auto flag = call.arguments.boolean(key);
      if (!flag)
        return Failure{flag.error()};
      if (set)
        ((*tray)->icon().*set)(*flag);
      return nlohmann::json();
    };
  };
  add("set_visible", set_flag("visible", &platform::TrayIcon::set_visible));
  add("set_show_menu_on_left_click",
      set_flag("enable", &platform::TrayIcon::set_menu_on_left_click));
  // A template icon (drawn in the menu bar's own colour) exists only on macOS.
  add("set_icon_as_template", set_flag("asTemplate", nullptr));
  // {rid, path: string or null} -> null. Icons reach the tray host as pixels over D-Bus, so no
  // file is ever written and the folder is not used.
  add("set_temp_dir_path",
      set_member("path", optional_text, [](platform::TrayIcon&, std::optional<std::string>) {}));
}

std::shared_ptr<TrayResource> TrayModule::find_icon(std::string_view id) const {
  const auto found = icons_.find(id);
  return found == icons_.end() ? nullptr : found->second.lock();
}

void TrayModule::redraw_menus() {
  for (const auto& [id, weak] : icons_)
    if (const auto tray = weak.lock())
      tray->icon().refresh_menu();
}

}  // namespace parlevo
