/*
 * Drives the menu, tray, resources and image modules through ShellOperations::call with JSON
 * arguments, the way a page does. It then checks the replies, the recorded events and what the
 * fake platform objects were told. FakeSurface stands in for the window, keeping the bar, pop-ups,
 * predefined actions, clears and refreshes. The tray factory in SetUp makes FakeTray icons that
 * write into a shared TrayState, which outlives its icon, so tests can see both its settings and
 * its end. The tests cover exact error texts, item picks, ids after a close, window menus and
 * new_document cleanup, the tray life cycle, nesting, and count limits.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/operations/image_module.hpp"
#include "lib/operations/menu_module.hpp"
#include "lib/operations/resources_module.hpp"
#include "lib/operations/shell_operations.hpp"
#include "lib/operations/tray_module.hpp"
#include "support/recorders.hpp"

namespace parlevo {
namespace {

using nlohmann::json;

// Records what the menu module asks of the window.
class FakeSurface final : public platform::MenuSurface {
 public:
  // Only the window "main" exists. Other names fail with this text, which the module passes back
  // after the operation name.
  Status set_window_menu(std::string_view window, std::shared_ptr<menu::MenuNode> menu) override {
    if (window != "main")
      return fail(fmt::format("there is no window `{}`", window));
    bar = std::move(menu);
    return {};
  }
  Status popup(std::string_view window, std::shared_ptr<menu::MenuNode> menu,
               std::optional<platform::ViewPoint> at) override {
    if (window != "main")
      return fail(fmt::format("there is no window `{}`", window));
    popped = std::move(menu);
    popped_at = at;
    return {};
  }
  // Drops the bar and counts the calls, so a test can tell that new_document cleared the window
  // exactly once.
  void clear() override {
    bar.reset();
    ++clears;
  }
  // Keeps predefined actions in the order performed. The window name is ignored.
  void perform(std::string_view, menu::PredefinedAction action) override {
    performed.push_back(action);
  }
  void refresh() override { ++refreshes; }

  std::shared_ptr<menu::MenuNode> bar;
  std::shared_ptr<menu::MenuNode> popped;
  std::optional<platform::ViewPoint> popped_at;
  std::vector<menu::PredefinedAction> performed;
  int clears = 0;
  int refreshes = 0;
};

// What a tray icon was told, kept beyond the icon's end.
struct TrayState {
  std::optional<menu::Icon> icon;
  std::string title;
  std::string tooltip;
  bool visible = false;
  bool menu_on_left_click = false;
  std::shared_ptr<menu::MenuNode> menu;
  int menu_refreshes = 0;
  // Set to false by FakeTray's destructor, so a test can see that the tray module destroyed the
  // icon.
  bool alive = true;
  // The callbacks the tray module handed to the factory. Tests call them to act as the platform
  // reporting a pick or a click.
  platform::TrayCallbacks callbacks;
};

// Every setter writes into the shared TrayState, and refresh_menu only counts.
class FakeTray final : public platform::TrayIcon {
 public:
  explicit FakeTray(std::shared_ptr<TrayState> state) : state_(std::move(state)) {}
  ~FakeTray() override { state_->alive = false; }
  void set_icon(std::optional<menu::Icon> icon) override { state_->icon = std::move(icon); }
  void set_title(std::string title) override { state_->title = std::move(title); }
  void set_tooltip(std::string tooltip) override { state_->tooltip = std::move(tooltip); }
  void set_visible(bool visible) override { state_->visible = visible; }
  void set_menu(std::shared_ptr<menu::MenuNode> menu) override { state_->menu = std::move(menu); }
  void set_menu_on_left_click(bool on) override { state_->menu_on_left_click = on; }
  void refresh_menu() override { ++state_->menu_refreshes; }

 private:
  std::shared_ptr<TrayState> state_;
};

// Decoding always fails. Images in these tests come from raw RGBA through image|new.
class NoDecoder final : public ImageDecoder {
 public:
  Expected<Image> decode(std::span<const std::uint8_t>) const override {
    return fail("no decoding here");
  }
};

// Every folder lookup fails and the name list is empty.
class NoFolders final : public StandardFolders {
 public:
  Expected<std::string> folder(std::string_view) const override { return fail("none"); }
  std::vector<std::string> names() const override { return {}; }
};

class MenuModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The menu module has to exist before the tray module, which is given a reference to it.
    menus = std::make_shared<MenuModule>(surface, operations.app(), "main", "Parlevo");
    operations.install(menus);
    operations.install(std::make_shared<TrayModule>(
        *menus, operations.app(),
        [this](std::string id,
               platform::TrayCallbacks callbacks) -> Expected<std::unique_ptr<platform::TrayIcon>> {
          // Clearing tray_available makes the factory fail. This checks that its error reaches the
          // page after the operation name.
          if (!tray_available)
            return fail("the tray icon cannot be shown: no D-Bus session bus is available");
          auto state = std::make_shared<TrayState>();
          state->callbacks = std::move(callbacks);
          // Each tray's state is kept by id, so it stays readable after the module destroys the
          // icon.
          trays[id] = state;
          return std::unique_ptr<platform::TrayIcon>(std::make_unique<FakeTray>(state));
        }));
    operations.install(std::make_shared<ResourcesModule>());
    operations.install(std::make_shared<ImageModule>(decoder, readable));
  }

  // Calls an operation that is expected to succeed. A failure is reported, but the reply value is
  // still returned so the test goes on.
  json ok(std::string_view name, const json& arguments) {
    const auto reply = operations.call(name, arguments);
    EXPECT_TRUE(reply.ok) << name << " " << arguments << ": " << reply.value;
    return reply.value;
  }
  // menu|new replies with an object whose rid is the id of the new resource.
  ResourceId make(const json& arguments) { return ok("menu|new", arguments)["rid"]; }
  menu::MenuNode& node(ResourceId rid) {
    // The lookup result is dereferenced unchecked, so rid must name a live menu resource.
    return *(*operations.resources().get<MenuResource>(rid, "test"))->node();
  }

  std::shared_ptr<testing::RecordingEventSink> events =
      std::make_shared<testing::RecordingEventSink>();
  // Events sent through the AppHandle land in the recording sink, where tests read them by name.
  ShellOperations operations{AppHandle(events)};
  FakeSurface surface;
  NoDecoder decoder;
  NoFolders folders;
  ReadableFiles readable{folders};
  std::shared_ptr<MenuModule> menus;
  std::map<std::string, std::shared_ptr<TrayState>> trays;
  bool tray_available = true;
};

// The error text for a malformed argument, in one form across every operation.
std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}
std::string missing(std::string_view key, std::string_view command) {
  // A missing key is an invalid argument whose reason names the command and the key again.
  return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
}

TEST_F(MenuModuleTest, BadInputForEveryOperationGetsItsExactError) {
  // Ids not given are made up as item-N in creation order. The submenu becomes item-1 and the
  // separator item-2, the names used by the self-nesting and remove errors.
  const ResourceId menu = make({{"kind", "menu"}, {"id", "m"}});
  const ResourceId submenu = make({{"kind", "submenu"}, {"text", "Sub"}});
  const ResourceId item = make({{"kind", "normal"}, {"id", "i"}});
  const ResourceId separator = make({{"kind", "separator"}});
  const ResourceId image = ok("image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}});
  const ResourceId closed = make({{"kind", "normal"}});
  // After closing, the id of closed names no resource, which gives the "gone" error.
  ok("resources|close", {{"rid", closed}});
  ok("menu|append", {{"rid", menu}, {"items", {item}}});
  const ResourceId tray = ok("tray|new", {{"id", "t"}})["rid"];
  // The text for a resource id that names nothing live, whether never made or closed.
  const auto gone = [](std::string_view op, ResourceId id) {
    return fmt::format("{}: no resource with id {}: it was never made, or it was closed", op, id);
  };

  const struct {
    std::string operation;
    json arguments;
    std::string error;
  } cases[] = {
      {"menu|new", json::object(), missing("kind", "menu|new")},
      {"menu|new",
       {{"kind", "Menu"}},
       "menu|new: unknown kind `Menu`; the kinds are menu, submenu, normal, check, icon, "
       "separator and predefined"},
      {"menu|new",
       {{"kind", 5}},
       invalid("kind", "menu|new", "invalid type: integer `5`, expected a string")},
      {"menu|new",
       {{"kind", "normal"}, {"checked", true}},
       "menu|new: a normal item takes no `checked`"},
      {"menu|new",
       {{"kind", "separator"}, {"text", "x"}},
       "menu|new: a separator item takes no `text`"},
      {"menu|new",
       {{"kind", "normal"}, {"accelerator", "Ctrl+Hyper"}},
       "menu|new: the accelerator `Ctrl+Hyper` names an unknown key `Hyper`"},
      {"menu|new",
       {{"kind", "icon"}, {"icon", item}},
       fmt::format("menu|new: resource {} is of kind `menu`, expected `image`", item)},
      {"menu|new", {{"kind", "icon"}, {"icon", closed}}, gone("menu|new", closed)},
      {"menu|new",
       {{"kind", "menu"}, {"items", item}},
       invalid("items", "menu|new",
               fmt::format("invalid type: integer `{}`, expected a sequence", item))},
      {"menu|new",
       {{"kind", "menu"}, {"items", {menu}}},
       "menu|new: a menu cannot stand inside another menu: use a submenu"},
      {"menu|new", {{"kind", "predefined"}}, missing("item", "menu|new")},
      {"menu|new",
       {{"kind", "predefined"}, {"item", "quit"}},
       "menu|new: unknown predefined item `quit`; the predefined items here are separator, undo, "
       "redo, cut, copy, paste, selectAll and about"},
      {"menu|append", {{"rid", menu}}, missing("items", "menu|append")},
      {"menu|append",
       {{"rid", item}, {"items", {separator}}},
       "menu|append: a normal item holds no items"},
      {"menu|append",
       {{"rid", menu}, {"items", {"1"}}},
       invalid("items", "menu|append", "invalid type: string \"1\", expected u64")},
      {"menu|append",
       {{"rid", submenu}, {"items", {submenu}}},
       "menu|append: the submenu `item-1` cannot stand inside itself"},
      {"menu|prepend", {{"rid", 99999}, {"items", json::array()}}, gone("menu|prepend", 99999)},
      {"menu|insert", {{"rid", menu}, {"items", {separator}}}, missing("position", "menu|insert")},
      {"menu|insert",
       {{"rid", menu}, {"items", {separator}}, {"position", 2}},
       "menu|insert: position 2 is beyond the end of a menu of 1 items"},
      {"menu|insert",
       {{"rid", menu}, {"items", {separator}}, {"position", -1}},
       invalid("position", "menu|insert", "invalid value: integer `-1`, expected u64")},
      {"menu|remove",
       {{"rid", menu}, {"item", separator}},
       "menu|remove: the item `item-2` is not in this menu"},
      {"menu|remove_at",
       {{"rid", menu}, {"position", 18446744073709551615u}},
       "menu|remove_at: position 18446744073709551615 is beyond the end of a menu of 1 items"},
      {"menu|remove_at",
       {{"rid", item}, {"position", 0}},
       "menu|remove_at: a normal item holds no items"},
      {"menu|items", {{"rid", closed}}, gone("menu|items", closed)},
      {"menu|items",
       {{"rid", tray}},
       fmt::format("menu|items: resource {} is of kind `tray icon`, expected `menu`", tray)},
      {"menu|get", {{"rid", menu}}, missing("id", "menu|get")},
      {"menu|popup",
       {{"rid", item}},
       "menu|popup: a normal item cannot pop up: only a menu or a submenu can"},
      {"menu|popup",
       {{"rid", menu}, {"at", {1, 2}}},
       invalid("at", "menu|popup", "invalid type: sequence, expected a map with x and y")},
      {"menu|popup", {{"rid", menu}, {"at", {{"x", 1}}}}, missing("y", "menu|popup")},
      {"menu|popup",
       {{"rid", menu}, {"window", "other"}},
       "menu|popup: there is no window `other`"},
      {"menu|set_as_app_menu",
       {{"rid", submenu}},
       "menu|set_as_app_menu: a submenu cannot be a menu bar: only a menu can"},
      {"menu|set_as_window_menu",
       {{"rid", menu}, {"window", "other"}},
       "menu|set_as_window_menu: there is no window `other`"},
      {"menu|set_as_help_menu", {{"rid", menu}}, "menu|set_as_help_menu: a menu is not a submenu"},
      {"menu|set_as_windows_menu", json::object(), missing("rid", "menu|set_as_windows_menu")},
      {"menu|text", {{"rid", separator}}, "menu|text: a separator item has no text"},
      {"menu|set_text", {{"rid", item}}, missing("text", "menu|set_text")},
      {"menu|set_text", {{"rid", menu}, {"text", "x"}}, "menu|set_text: a menu has no text"},
      {"menu|is_enabled",
       {{"rid", "1"}},
       invalid("rid", "menu|is_enabled", "invalid type: string \"1\", expected u64")},
      {"menu|set_enabled",
       {{"rid", item}, {"enabled", "yes"}},
       invalid("enabled", "menu|set_enabled", "invalid type: string \"yes\", expected a boolean")},
      {"menu|set_accelerator", {{"rid", item}}, missing("accelerator", "menu|set_accelerator")},
      {"menu|set_accelerator",
       {{"rid", submenu}, {"accelerator", "F1"}},
       "menu|set_accelerator: a submenu has no accelerator"},
      {"menu|is_checked", {{"rid", item}}, "menu|is_checked: a normal item has no check mark"},
      {"menu|set_checked",
       {{"rid", item}, {"checked", true}},
       "menu|set_checked: a normal item has no check mark"},
      {"menu|set_icon",
       {{"rid", item}, {"icon", image}},
       "menu|set_icon: a normal item has no icon"},
      {"tray|new", {{"id", "t"}}, "tray|new: a tray icon with the id `t` already exists"},
      {"tray|new",
       {{"menu", item}},
       fmt::format("tray|new: resource {} is a normal item, not a menu", item)},
      {"tray|new",
       {{"icon", menu}},
       fmt::format("tray|new: resource {} is of kind `menu`, expected `image`", menu)},
      {"tray|new",
       {{"visible", 1}},
       invalid("visible", "tray|new", "invalid type: integer `1`, expected a boolean")},
      {"tray|get_by_id", json::object(), missing("id", "tray|get_by_id")},
      {"tray|remove_by_id",
       {{"id", "nothing"}},
       "tray|remove_by_id: there is no tray icon with the id `nothing`"},
      {"tray|set_icon", {{"rid", tray}}, missing("icon", "tray|set_icon")},
      {"tray|set_menu",
       {{"rid", menu}, {"menu", menu}},
       fmt::format("tray|set_menu: resource {} is of kind `menu`, expected `tray icon`", menu)},
      {"tray|set_tooltip",
       {{"rid", tray}, {"tooltip", 3}},
       invalid("tooltip", "tray|set_tooltip", "invalid type: integer `3`, expected a string")},
      {"tray|set_title", {{"rid", 99999}, {"title", "x"}}, gone("tray|set_title", 99999)},
      {"tray|set_visible", {{"rid", tray}}, missing("visible", "tray|set_visible")},
      {"tray|set_temp_dir_path", {{"rid", tray}}, missing("path", "tray|set_temp_dir_path")},
      {"tray|set_icon_as_template",
       {{"rid", tray}, {"asTemplate", nullptr}},
       invalid("asTemplate", "tray|set_icon_as_template",
               "invalid type: null, expected a boolean")},
      {"tray|set_show_menu_on_left_click",
       {{"rid", tray}},
       missing("enable", "tray|set_show_menu_on_left_click")},
  };
  // Every case must fail with exactly its text. The cases rely on the state built above: menu
  // holds one item, so inserting at position 2 is past a menu of 1 item.
  for (const auto& c : cases) {
    const auto reply = operations.call(c.operation, c.arguments);
    EXPECT_FALSE(reply.ok) << c.operation << " " << c.arguments;
    EXPECT_EQ(reply.value, c.error) << c.operation << " " << c.arguments;
  }
  // Nothing of that changed the menu.
  EXPECT_EQ(ok("menu|items", {{"rid", menu}}),
            json::array({{{"id", "i"}, {"kind", "normal"}, {"rid", item}}}));
}

TEST_F(MenuModuleTest, PickedItemsReachThePageAndCheckItemsToggleFirst) {
  // The check item starts checked.
  const ResourceId check = make({{"kind", "check"}, {"id", "autosave"}, {"checked", true}});
  const ResourceId copy = make({{"kind", "predefined"}, {"item", "copy"}});
  // A predefined item has a text of its own without one being given.
  EXPECT_EQ(ok("menu|text", {{"rid", copy}}), "Copy");

  // item_picked is what the platform side calls on a pick. Picking the check item flips it to
  // unchecked.
  menus->item_picked(node(check));
  EXPECT_EQ(ok("menu|is_checked", {{"rid", check}}), false);
  menus->item_picked(node(copy));
  EXPECT_EQ(surface.performed, std::vector{menu::PredefinedAction::copy});

  // Only the check item's pick becomes a menu-item-click event, and its payload carries just the
  // item's id.
  const auto clicks = events->named("menu-item-click");
  ASSERT_EQ(clicks.size(), 1u);  // the predefined item does its own work and tells no one
  EXPECT_EQ(clicks[0].payload, json({{"id", "autosave"}}));
}

TEST_F(MenuModuleTest, ItemsKeepTheirIdsAndAClosedOneGetsANewOne) {
  const ResourceId a = make({{"kind", "normal"}, {"id", "a"}, {"text", "A"}});
  const ResourceId b = make({{"kind", "normal"}, {"id", "b"}});
  const ResourceId menu = make({{"kind", "menu"}, {"items", {a, b}}});
  // Closing a's resource leaves the item in the menu.
  ok("resources|close", {{"rid", a}});

  const auto items = ok("menu|items", {{"rid", menu}});
  EXPECT_EQ(items[1]["rid"], b);
  const ResourceId a_again = items[0]["rid"];
  // Listing the menu gives the surviving item a fresh rid, and its text stays "A".
  EXPECT_NE(a_again, a);
  EXPECT_EQ(ok("menu|text", {{"rid", a_again}}), "A");
  EXPECT_EQ(ok("menu|get", {{"rid", menu}, {"id", "a"}})["rid"], a_again);
  // An id not in the menu gives null, not an error.
  EXPECT_EQ(ok("menu|get", {{"rid", menu}, {"id", "none"}}), nullptr);
  // remove_at replies with the removed item in the same shape as a menu|items entry.
  EXPECT_EQ(ok("menu|remove_at", {{"rid", menu}, {"position", 1}}),
            json({{"id", "b"}, {"kind", "normal"}, {"rid", b}}));
}

TEST_F(MenuModuleTest, TheMenuBarAndPopUpGoToTheWindowAndLeaveWithThePage) {
  // create_default builds a whole menu bar, two top entries here.
  const ResourceId menu = ok("menu|create_default", json::object())["rid"];
  ok("menu|set_as_window_menu", {{"rid", menu}});
  ASSERT_TRUE(surface.bar);
  EXPECT_EQ(surface.bar->items().size(), 2u);  // Edit and Help
  // at is a map with x and y, and a fractional x passes through unchanged.
  ok("menu|popup", {{"rid", menu}, {"at", {{"x", 10.5}, {"y", 20}}}});
  EXPECT_EQ(surface.popped, surface.bar);
  EXPECT_EQ(surface.popped_at->x, 10.5);

  // Changing an item's text in the menu shown as the window bar must make the surface refresh.
  const int refreshes = surface.refreshes;
  ok("menu|set_text", {{"rid", ok("menu|items", {{"rid", menu}})[0]["rid"]}, {"text", "Edit"}});
  EXPECT_GT(surface.refreshes, refreshes);

  // new_document clears the window menu once and closes the page's menu resources, so the old rid
  // no longer works.
  operations.new_document();
  EXPECT_FALSE(surface.bar);
  EXPECT_EQ(surface.clears, 1);
  EXPECT_FALSE(operations.call("menu|items", json{{"rid", menu}}).ok);
}

TEST_F(MenuModuleTest, TrayIconsAreMadeFoundClickedAndRemoved) {
  const ResourceId show = make({{"kind", "normal"}, {"id", "show"}});
  const ResourceId menu = make({{"kind", "menu"}, {"items", {show}}});
  const ResourceId image = ok("image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  const auto made =
      ok("tray|new", {{"id", "main"}, {"menu", menu}, {"icon", image}, {"tooltip", "Listening"}});
  // A reference into the shared state, which trays keeps alive after the icon is destroyed.
  const auto& state = *trays.at("main");
  // The RGBA bytes from image|new reach the tray unchanged, with the width and height.
  EXPECT_EQ(state.icon, (menu::Icon{1, 1, {1, 2, 3, 4}}));
  EXPECT_EQ(state.tooltip, "Listening");
  // With no visible or left-click option given, tray|new shows the icon and opens the menu on a
  // left click.
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.menu_on_left_click);
  // get_by_id replies with the same object tray|new did.
  EXPECT_EQ(ok("tray|get_by_id", {{"id", "main"}}), made);

  // A change to the menu reaches the tray; a pick in it reaches the page.
  ok("menu|set_text", {{"rid", show}, {"text", "Show"}});
  EXPECT_GT(state.menu_refreshes, 0);
  // The tray's pick and a middle click at (3, 4) become two events in this order. The click
  // payload carries the button, the tray id and the position.
  state.callbacks.item_picked(node(show));
  state.callbacks.clicked({platform::TrayClick::Button::middle, 3, 4});
  EXPECT_EQ(events->names(), (std::vector<std::string>{"menu-item-click", "tray-icon-click"}));
  EXPECT_EQ(events->named("tray-icon-click")[0].payload,
            json({{"button", "middle"}, {"id", "main"}, {"position", {{"x", 3}, {"y", 4}}}}));

  ok("tray|set_visible", {{"rid", made["rid"]}, {"visible", false}});
  // A null icon removes the icon.
  ok("tray|set_icon", {{"rid", made["rid"]}, {"icon", nullptr}});
  EXPECT_FALSE(state.visible);
  EXPECT_FALSE(state.icon);
  // remove_by_id destroys the icon and forgets its id, so get_by_id then gives null.
  ok("tray|remove_by_id", {{"id", "main"}});
  EXPECT_FALSE(state.alive);
  EXPECT_EQ(ok("tray|get_by_id", {{"id", "main"}}), nullptr);

  ok("tray|new", {{"id", "again"}});
  // new_document destroys tray icons that remain, as well as menus.
  operations.new_document();
  EXPECT_FALSE(trays.at("again")->alive);

  tray_available = false;
  // The factory's error comes back after "tray|new: ".
  EXPECT_EQ(operations.call("tray|new", json::object()).value,
            "tray|new: the tray icon cannot be shown: no D-Bus session bus is available");
}

// The page cannot make menu building or the tray's menu numbering blow up: an item stands in
// one place, menus nest 16 deep at most, and a page has at most 10000 menus and items.
TEST_F(MenuModuleTest, MenusAreBoundedTrees) {
  // The item goes into first at creation, so it already stands in a menu for every refused case
  // below.
  const ResourceId item = make({{"kind", "normal"}, {"id", "shared"}});
  const ResourceId first = make({{"kind", "submenu"}, {"id", "first"}, {"items", {item}}});
  const ResourceId second = make({{"kind", "submenu"}, {"id", "second"}});
  const std::string in_place =
      "the item `shared` already stands in a menu: an item stands in one place only, so take it "
      "out there first";
  const struct {
    const char* what;
    std::string operation;
    json arguments;
    std::string error;
  } refused[] = {
      {"into a second menu",
       "menu|append",
       {{"rid", second}, {"items", {item}}},
       "menu|append: " + in_place},
      {"again into its own",
       "menu|prepend",
       {{"rid", first}, {"items", {item}}},
       "menu|prepend: " + in_place},
      {"into a new menu",
       "menu|new",
       {{"kind", "menu"}, {"items", {item}}},
       "menu|new: " + in_place},
      {"twice in one call",
       "menu|insert",
       {{"rid", second}, {"position", 0}, {"items", {first, first}}},
       "menu|insert: the item `first` is given twice: an item stands in one place only"},
  };
  // Each refused call must change nothing, so second stays empty afterwards.
  for (const auto& c : refused) {
    const auto reply = operations.call(c.operation, c.arguments);
    EXPECT_FALSE(reply.ok) << c.what;
    EXPECT_EQ(reply.value, c.error) << c.what;
  }
  EXPECT_TRUE(ok("menu|items", {{"rid", second}}).empty());
  // Taken out, it may go elsewhere.
  ok("menu|remove", {{"rid", first}, {"item", item}});
  ok("menu|append", {{"rid", second}, {"items", {item}}});

  // Sixteen levels of menus, the top one included, and not one more: built from the top down
  // and from the bottom up.
  ResourceId top = make({{"kind", "menu"}});
  // deepest tracks the bottom submenu. The loop adds levels 2 through 16, giving the top menu plus
  // 15 submenus.
  ResourceId deepest = top;
  for (int level = 2; level <= 16; ++level) {
    const ResourceId below = make({{"kind", "submenu"}});
    ok("menu|append", {{"rid", deepest}, {"items", {below}}});
    deepest = below;
  }
  // A submenu under the sixteenth level would make a seventeenth.
  const ResourceId one_more = make({{"kind", "submenu"}});
  EXPECT_EQ(operations.call("menu|append", json{{"rid", deepest}, {"items", {one_more}}}).value,
            "menu|append: menus nest at most 16 deep, and here they would nest 17 deep");
  // A normal item adds no menu level, so it still fits at the deepest level.
  ok("menu|append", {{"rid", deepest}, {"items", {make({{"kind", "normal"}})}}});

  // Built from the bottom up: after the loop, chain is 16 nested submenus, and a menu around it
  // would make 17.
  ResourceId chain = make({{"kind", "submenu"}});
  for (int level = 2; level <= 16; ++level)
    chain = make({{"kind", "submenu"}, {"items", {chain}}});
  EXPECT_EQ(operations.call("menu|new", json{{"kind", "menu"}, {"items", {chain}}}).value,
            "menu|new: menus nest at most 16 deep, and here they would nest 17 deep");
}

TEST_F(MenuModuleTest, APageHasAtMostTenThousandMenuItemsAndSixteenTrayIcons) {
  std::vector<ResourceId> made;
  // Normal items are made until the page's resource count reaches max_items, 10000 as the message
  // below states.
  while (operations.resources().size() < MenuModule::max_items)
    made.push_back(make({{"kind", "normal"}}));
  const std::string full =
      "the page has 10000 menus and items, and may have at most 10000: close some first";
  EXPECT_EQ(operations.call("menu|new", json{{"kind", "separator"}}).value, "menu|new: " + full);
  EXPECT_EQ(operations.call("menu|create_default", json::object()).value,
            "menu|create_default: " + full);
  // What the page lets go of no longer counts.
  for (std::size_t i = 0; i < 12; ++i)
    ok("resources|close", {{"rid", made[i]}});
  // With 12 resources closed, create_default fits again.
  ok("menu|create_default", json::object());
  // A new page starts with none.
  operations.new_document();
  // A new document starts the count from zero, so an item can be made at once.
  make({{"kind", "normal"}});

  // Tray icons have their own limit, max_icons, 16 as the message below states.
  for (std::size_t i = 0; i < TrayModule::max_icons; ++i)
    ok("tray|new", json::object());
  EXPECT_EQ(operations.call("tray|new", json::object()).value,
            "tray|new: the page has 16 tray icons, as many as it may have: remove one first");
  // Icons made without an id are called tray-1, tray-2 and so on in creation order. Removing one
  // frees a place for a new icon.
  ok("tray|remove_by_id", {{"id", "tray-1"}});
  ok("tray|new", json::object());
}

}  // namespace
}  // namespace parlevo
