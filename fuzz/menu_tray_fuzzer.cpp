// Runs sequences of the page's menu and tray operations (at most 200 steps) against the menu
// module, the tray module and the menu tree, as a page with hostile script could: items moved,
// inserted twice, nested deep, closed while shown, menus handed to tray icons and the window.
// After every step the menus that anything holds must still be trees: each item in one place,
// menus nested at most 16 deep. A crash, a sanitizer report or a hang (menus that share items
// grow with every path to them) is a finding.
//
// Input: one byte picks each step's operation, the bytes after it its operands.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/operations/menu_module.hpp"
#include "lib/operations/resources_module.hpp"
#include "lib/operations/shell_operations.hpp"
#include "lib/operations/tray_module.hpp"
#include "shell_doubles.hpp"

namespace {

using namespace parlevo;
using nlohmann::json;

constexpr std::size_t max_steps = 200;

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class EventsNowhere final : public EventSink {
 public:
  void deliver(std::string_view, std::string) override {}
};

struct Shell {
  fuzzing::RecordingSurface surface;
  std::vector<std::shared_ptr<menu::MenuNode>> tray_menus;
  ShellOperations operations{AppHandle(std::make_shared<EventsNowhere>())};
  std::vector<ResourceId> made;  // every id the page was given, closed ones included

  Shell() {
    auto menus = std::make_shared<MenuModule>(surface, operations.app(), "main", "Parlevo");
    operations.install(menus);
    operations.install(std::make_shared<TrayModule>(
        *menus, operations.app(),
        [this](std::string,
               platform::TrayCallbacks) -> Expected<std::unique_ptr<platform::TrayIcon>> {
          return std::unique_ptr<platform::TrayIcon>(
              std::make_unique<fuzzing::RecordingTray>(tray_menus));
        }));
    operations.install(std::make_shared<ResourcesModule>());
  }

  json pick(Input& in) {
    if (made.empty() || in.next() % 16 == 15)
      return static_cast<ResourceId>(in.next());  // sometimes an id that may name nothing
    return made[in.next() % made.size()];
  }
  json picks(Input& in) {
    json list = json::array();
    for (int count = in.next() % 5; count > 0; --count)
      list.push_back(pick(in));
    return list;
  }

  void call(std::string_view name, const json& arguments) {
    const CommandReply reply = operations.call(name, arguments);
    if (!reply.ok) {
      if (!reply.value.is_string())
        broken(std::string(name) + " failed without an error text");
      return;
    }
    if (reply.value.is_object() && reply.value.contains("rid"))
      made.push_back(reply.value["rid"].get<ResourceId>());
  }

  void step(Input& in) {
    static const char* const kinds[] = {"normal", "submenu", "check", "separator", "menu"};
    switch (in.next() % 16) {
      case 0:
      case 1:
        return call("menu|new", {{"kind", kinds[in.next() % 5]}});
      case 2:
        return call("menu|new",
                    {{"kind", in.next() % 2 ? "menu" : "submenu"}, {"items", picks(in)}});
      case 3:
        return call("menu|append", {{"rid", pick(in)}, {"items", picks(in)}});
      case 4:
        return call("menu|insert",
                    {{"rid", pick(in)}, {"items", picks(in)}, {"position", in.next() % 4}});
      case 5:
        return call("menu|remove", {{"rid", pick(in)}, {"item", pick(in)}});
      case 6:
        return call("menu|remove_at", {{"rid", pick(in)}, {"position", in.next() % 4}});
      case 7:
        return call("resources|close", {{"rid", pick(in)}});
      case 8:
        return call("menu|set_as_window_menu", {{"rid", pick(in)}});
      case 9:
        return call("tray|new", {{"menu", pick(in)}});
      case 10:
        return call("tray|set_menu", {{"rid", pick(in)}, {"menu", pick(in)}});
      case 11:
        return call("tray|remove_by_id", {{"id", fmt::format("tray-{}", in.next() % 20)}});
      case 12:
        return call("menu|items", {{"rid", pick(in)}});
      case 13:
        return call("menu|create_default", json::object());
      case 14:
        return call("menu|prepend", {{"rid", pick(in)}, {"items", picks(in)}});
      default:
        operations.new_document();
        made.clear();
        return;
    }
  }

  // Every menu that something holds is a tree of at most 16 levels, and no item stands in two
  // places across all of them. Runs after every step, so it keeps its lists between calls and
  // finds an item met twice by sorting them instead of through a node-per-item map.
  void check_trees() {
    placed_.clear();
    const auto walk = [&](auto& self, const menu::MenuNode& node, std::size_t depth) -> void {
      if (node.holds_items() && depth > menu::MenuNode::max_depth)
        broken("menus nested deeper than allowed");
      for (const auto& item : node.items()) {
        // Shared menus are walked once per path to them: the bound ends a walk that grows so.
        if (placed_.size() >= 4 * MenuModule::max_items)
          broken("the menus hold more items than a page may make");
        placed_.push_back(item.get());
        self(self, *item, depth + 1);
      }
    };
    roots_.clear();
    if (surface.bar)
      roots_.push_back(surface.bar.get());
    for (const auto& menu : tray_menus)
      roots_.push_back(menu.get());
    std::sort(roots_.begin(), roots_.end());
    roots_.erase(std::unique(roots_.begin(), roots_.end()), roots_.end());
    // A submenu given to a tray icon may also stand in a menu: it is walked from there.
    for (const auto* root : roots_)
      if (!root->is_placed())
        walk(walk, *root, 1);
    std::sort(placed_.begin(), placed_.end());
    if (std::adjacent_find(placed_.begin(), placed_.end()) != placed_.end())
      broken("an item stands in two places");
  }

 private:
  std::vector<const menu::MenuNode*> placed_;  // every item met in the walk, once per place
  std::vector<const menu::MenuNode*> roots_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Shell shell;
  Input in(data, size);
  for (std::size_t steps = 0; steps < max_steps && !in.empty(); ++steps) {
    shell.step(in);
    shell.check_trees();
  }
  return 0;
}
