/*
 * Registers the "window" and "webview" operations, all answered from one DesktopWindow and the
 * Screen. Each operation on the window first goes through window_of, which resolves the optional
 * `label`. It then reads a value and turns it into JSON with the to_json helpers. Only two
 * operations change anything: toggling the maximised state and toggling the web inspector.
 * Everything else only reads.
 */
#include "lib/operations/window_module.hpp"

#include <cmath>

#include <fmt/format.h>

namespace parlevo {
namespace {

// Gives JSON null when there is no monitor, so operations such as primary_monitor answer null
// rather than fail.
nlohmann::json maybe(const std::optional<Monitor>& monitor) {
  return monitor ? to_json(*monitor) : nlohmann::json();
}

// Finds the window that the call's optional `label` names.
Expected<DesktopWindow*> window_of(const OperationCall& call, DesktopWindow& window) {
  // A `label` of the wrong type fails the call here, before any name is compared.
  const auto label = call.arguments.optional_string("label");
  if (!label)
    return Failure{label.error()};
  // An absent label falls back to the window's own label, so it always matches. Any other label
  // fails, and the message names the one window there is.
  const std::string wanted = label->value_or(window.label());
  if (wanted != window.label())
    return call.failure(
        fmt::format("there is no window `{}`; the windows are: {}", wanted, window.label()));
  return &window;
}

// An operation that reads one value of the window.
template <class Read>
ShellModule::Operation reading(DesktopWindow& window, Read read) {
  // The lambda holds the window by reference, so the window must outlive every operation
  // registered with this helper.
  return [&window, read](const OperationCall& call) -> OperationResult {
    const auto found = window_of(call, window);
    if (!found)
      return Failure{found.error()};
    return read(**found);
  };
}

}  // namespace

nlohmann::json to_json(const PhysicalPoint& point) {
  return {{"x", point.x}, {"y", point.y}};
}

nlohmann::json to_json(const PhysicalSize& size) {
  return {{"height", size.height}, {"width", size.width}};
}

// The work area is nested as its own position and size. It is taken from work_position and
// work_size, apart from the monitor's full bounds.
nlohmann::json to_json(const Monitor& monitor) {
  return {{"name", monitor.name},
          {"position", to_json(monitor.position)},
          {"scaleFactor", monitor.scale_factor},
          {"size", to_json(monitor.size)},
          {"workArea",
           {{"position", to_json(monitor.work_position)}, {"size", to_json(monitor.work_size)}}}};
}

WindowModule::WindowModule(DesktopWindow& window, const Screen& screen) : ShellModule("window") {
  add("get_all_windows", [&window](const OperationCall&) -> OperationResult {
    return nlohmann::json::array({window.label()});
  });

  add("available_monitors", [&screen](const OperationCall&) -> OperationResult {
    nlohmann::json monitors = nlohmann::json::array();
    for (const auto& monitor : screen.monitors())
      monitors.push_back(to_json(monitor));
    return monitors;
  });
  add("primary_monitor", [&screen](const OperationCall&) -> OperationResult {
    return maybe(screen.primary_monitor());
  });
  // {x, y} in physical pixels -> the monitor there, or null
  add("monitor_from_point", [&screen](const OperationCall& call) -> OperationResult {
    const auto x = call.arguments.number("x");
    if (!x)
      return Failure{x.error()};
    const auto y = call.arguments.number("y");
    if (!y)
      return Failure{y.error()};
    // Beyond any screen's coordinates: no monitor is there.
    constexpr double limit = 1e9;
    // The bound keeps the values far from the range limits of the int64 cast below. A point beyond
    // it answers null, just as a point on no monitor does.
    if (std::abs(*x) > limit || std::abs(*y) > limit)
      return nullptr;
    // floor rounds toward negative infinity, so the pixel containing the point is asked for. For
    // example, x = 12.7 and y = -0.5 give (12, -1), not (12, 0).
    return maybe(screen.monitor_at(
        {static_cast<std::int64_t>(std::floor(*x)), static_cast<std::int64_t>(std::floor(*y))}));
  });
  add("cursor_position", [&screen](const OperationCall& call) -> OperationResult {
    const auto position = screen.cursor_position();
    // The cursor position can be unavailable; that failure is passed to the page as the call's
    // failure.
    if (!position)
      return call.failure(position.error());
    return to_json(*position);
  });

  add("current_monitor",
      reading(window, [](const DesktopWindow& w) { return maybe(w.current_monitor()); }));
  // These getters return Expected, so `reading` cannot be used here. A failed read becomes the
  // call's failure rather than a JSON value.
  for (const auto& [name, position] : {std::pair{"inner_position", &DesktopWindow::inner_position},
                                       std::pair{"outer_position", &DesktopWindow::outer_position}})
    add(name, [&window, getter = position](const OperationCall& call) -> OperationResult {
      const auto found = window_of(call, window);
      if (!found)
        return Failure{found.error()};
      const Expected<PhysicalPoint> point = ((**found).*getter)();
      if (!point)
        return call.failure(point.error());
      return to_json(*point);
    });
  add("inner_size",
      reading(window, [](const DesktopWindow& w) { return to_json(w.inner_size()); }));
  add("outer_size",
      reading(window, [](const DesktopWindow& w) { return to_json(w.outer_size()); }));
  add("scale_factor", reading(window, [](const DesktopWindow& w) { return w.scale_factor(); }));
  add("title", reading(window, [](const DesktopWindow& w) { return w.title(); }));
  add("theme", reading(window, [](const DesktopWindow& w) {
        // Every theme other than dark is reported as "light".
        return w.theme() == Theme::dark ? "dark" : "light";
      }));

  // Pairs each operation name with a pointer to a member of WindowStates. Each call reads states()
  // anew and picks out that one flag.
  const std::pair<const char*, bool WindowStates::*> states[] = {
      {"is_always_on_top", &WindowStates::always_on_top},
      {"is_closable", &WindowStates::closable},
      {"is_decorated", &WindowStates::decorated},
      {"is_enabled", &WindowStates::enabled},
      {"is_focused", &WindowStates::focused},
      {"is_fullscreen", &WindowStates::fullscreen},
      {"is_maximizable", &WindowStates::maximizable},
      {"is_maximized", &WindowStates::maximized},
      {"is_minimizable", &WindowStates::minimizable},
      {"is_minimized", &WindowStates::minimized},
      {"is_resizable", &WindowStates::resizable},
      {"is_visible", &WindowStates::visible},
  };
  for (const auto& [name, state] : states)
    add(name,
        reading(window, [state = state](const DesktopWindow& w) { return w.states().*state; }));

  add("internal_toggle_maximize", [&window](const OperationCall& call) -> OperationResult {
    const auto found = window_of(call, window);
    if (!found)
      return Failure{found.error()};
    // A window that cannot be maximised is refused rather than toggled, and the page gets an
    // error.
    if (!(*found)->states().maximizable)
      return call.failure("the window cannot be maximized");
    (*found)->toggle_maximize();
    return nullptr;
  });
}

// The "webview" module is served by the same window, because the window has exactly one web view.
WebviewModule::WebviewModule(DesktopWindow& window) : ShellModule("webview") {
  // The one web view fills the window and carries its label.
  add("get_all_webviews", [&window](const OperationCall&) -> OperationResult {
    // One entry whose label and windowLabel are both the window's label.
    return nlohmann::json::array({{{"label", window.label()}, {"windowLabel", window.label()}}});
  });
  add("webview_position",
      reading(window, [](const DesktopWindow& w) { return to_json(w.webview_position()); }));
  add("webview_size",
      reading(window, [](const DesktopWindow& w) { return to_json(w.webview_size()); }));
  add("internal_toggle_devtools", [&window](const OperationCall& call) -> OperationResult {
    const auto found = window_of(call, window);
    if (!found)
      return Failure{found.error()};
    // Toggling the inspector can fail, for example where the build has no inspector; its Status
    // error is passed on.
    if (Status toggled = (*found)->toggle_devtools(); !toggled)
      return call.failure(toggled.error());
    return nullptr;
  });
}

}  // namespace parlevo
