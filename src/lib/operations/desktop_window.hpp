#pragma once
// The window and the screen as the "window" and "webview" modules read them, behind interfaces
// of our own: each platform brings an implementation. Positions and sizes are in physical
// pixels (logical pixels × scale factor), positions in the screen's coordinates.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/expected.hpp"

namespace parlevo {

struct PhysicalPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

struct PhysicalSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct Monitor {
  std::string name;  // the output's name, such as "HDMI-1"; may be empty
  PhysicalPoint position;
  PhysicalSize size;
  PhysicalPoint work_position;  // the part that panels and docks leave free
  PhysicalSize work_size;
  double scale_factor = 1.0;
};

struct WindowStates {
  bool always_on_top = false;
  bool closable = false;
  bool decorated = false;
  bool enabled = false;
  bool focused = false;
  bool fullscreen = false;
  bool maximizable = false;
  bool maximized = false;
  bool minimizable = false;
  bool minimized = false;
  bool resizable = false;
  bool visible = false;
};

enum class Theme { light, dark };

// The screen: its monitors and the pointer.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  virtual std::optional<Monitor> monitor_at(PhysicalPoint point) const = 0;
  virtual Expected<PhysicalPoint> cursor_position() const = 0;
};

// One window with its web view. Only the maximised state may be changed through it.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  virtual std::string label() const = 0;
  virtual std::string title() const = 0;
  // The content area (without the frame) and the whole window with its frame, as the user sees
  // them (a shadow drawn around the window is no part of either). A display that keeps windows'
  // positions from them fails the positions.
  virtual Expected<PhysicalPoint> inner_position() const = 0;
  virtual Expected<PhysicalPoint> outer_position() const = 0;
  virtual PhysicalSize inner_size() const = 0;
  virtual PhysicalSize outer_size() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;
  virtual WindowStates states() const = 0;
  virtual Theme theme() const = 0;
  virtual void toggle_maximize() = 0;

  // The web view inside the window: its position relative to the content area, and its size.
  virtual PhysicalPoint webview_position() const = 0;
  virtual PhysicalSize webview_size() const = 0;
  // Opens or closes the web inspector; fails where the build leaves it off.
  virtual Status toggle_devtools() = 0;
};

nlohmann::json to_json(const PhysicalPoint& point);
nlohmann::json to_json(const PhysicalSize& size);
nlohmann::json to_json(const Monitor& monitor);

}  // namespace parlevo
