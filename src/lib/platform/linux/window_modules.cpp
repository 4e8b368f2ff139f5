#include "lib/platform/linux/window_modules.hpp"

#include "lib/operations/window_module.hpp"

namespace parlevo::platform::gtk {

WindowModules::WindowModules(ShellOperations& operations, const WindowParts& parts)
    : operations_(operations),
      window_(parts.window, parts.view, parts.config.window),
      screen_(GTK_WIDGET(parts.window)) {
  install(std::make_shared<WindowModule>(window_, screen_));
  install(std::make_shared<WebviewModule>(window_));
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
