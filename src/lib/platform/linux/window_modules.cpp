#include "lib/platform/linux/window_modules.hpp"

#include "lib/operations/tray_module.hpp"
#include "lib/operations/window_module.hpp"
#include "lib/platform/tray_icon.hpp"

namespace parlevo::platform::gtk {

WindowModules::WindowModules(ShellOperations& operations, const WindowParts& parts)
    : operations_(operations),
      window_(parts.window, parts.view, parts.config.window),
      screen_(GTK_WIDGET(parts.window)) {
  install(std::make_shared<WindowModule>(window_, screen_));
  install(std::make_shared<WebviewModule>(window_));
  // The menu bar and pop-up menus hand picked items to the menu module, made just after them.
  menus_ = std::make_unique<GtkWindowMenus>(parts.config, parts.window, parts.layout, parts.view,
                                            [this](menu::MenuNode& item) {
                                              if (menu_module_)
                                                menu_module_->item_picked(item);
                                            });
  menu_module_ = std::make_shared<MenuModule>(*menus_, operations.app(), parts.config.window.label,
                                              parts.config.identity.product_name);
  install(menu_module_);
  install(std::make_shared<TrayModule>(*menu_module_, operations.app(), make_tray_icon));
}

WindowModules::~WindowModules() {
  // The page's resources may hold widgets of the window: they go first.
  operations_.resources().clear();
  for (const auto& name : installed_)
    operations_.remove(name);
}

void WindowModules::install(std::shared_ptr<ShellModule> module) {
  installed_.push_back(module->name());
  operations_.install(std::move(module));
}

}  // namespace parlevo::platform::gtk
