#pragma once
// The "window" and "webview" modules: the windows and web views, their positions, sizes, scale
// factor, monitors, theme, title and states, read for the page; the maximised state toggled;
// the web inspector toggled where the build has it. Every operation on one window takes an
// optional `label` (the window "main" when absent).

#include "lib/operations/desktop_window.hpp"
#include "lib/operations/shell_module.hpp"

namespace parlevo {

class WindowModule final : public ShellModule {
 public:
  WindowModule(DesktopWindow& window, const Screen& screen);
};

class WebviewModule final : public ShellModule {
 public:
  explicit WebviewModule(DesktopWindow& window);
};

}  // namespace parlevo
