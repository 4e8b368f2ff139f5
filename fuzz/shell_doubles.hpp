#pragma once
// Stand-ins for what the page's operations drive outside the program (the window, the screen,
// the menus on screen, tray icons, the audio devices and the proxy), for the fuzzers: each
// records what would have happened and answers at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/session/capture_controller.hpp"
#include "lib/operations/desktop_window.hpp"
#include "lib/operations/standard_folders.hpp"
#include "lib/platform/menu_surface.hpp"
#include "lib/platform/tray_icon.hpp"
#include "support/capture_threads.hpp"

namespace parlevo::fuzzing {

class RecordingSurface final : public platform::MenuSurface {
 public:
  Status set_window_menu(std::string_view window, std::shared_ptr<menu::MenuNode> menu) override {
    if (window != "main")
      return fail(fmt::format("there is no window `{}`", window));
    bar = std::move(menu);
    return {};
  }
  Status popup(std::string_view window, std::shared_ptr<menu::MenuNode> menu,
               std::optional<platform::ViewPoint>) override {
    if (window != "main")
      return fail(fmt::format("there is no window `{}`", window));
    popped = std::move(menu);
    return {};
  }
  void clear() override { bar.reset(), popped.reset(); }
  void perform(std::string_view, menu::PredefinedAction) override {}
  void refresh() override {}

  std::shared_ptr<menu::MenuNode> bar;
  std::shared_ptr<menu::MenuNode> popped;
};

class RecordingTray final : public platform::TrayIcon {
 public:
  explicit RecordingTray(std::vector<std::shared_ptr<menu::MenuNode>>& menus) : menus_(menus) {}
  void set_icon(std::optional<menu::Icon>) override {}
  void set_title(std::string) override {}
  void set_tooltip(std::string) override {}
  void set_visible(bool) override {}
  void set_menu(std::shared_ptr<menu::MenuNode> menu) override {
    if (menu)
      menus_.push_back(std::move(menu));
  }
  void set_menu_on_left_click(bool) override {}
  void refresh_menu() override {}

 private:
  std::vector<std::shared_ptr<menu::MenuNode>>& menus_;  // every menu a tray icon was given
};

class StillScreen final : public Screen {
 public:
  std::vector<Monitor> monitors() const override { return {monitor()}; }
  std::optional<Monitor> primary_monitor() const override { return monitor(); }
  std::optional<Monitor> monitor_at(PhysicalPoint point) const override {
    if (point.x < 0 || point.y < 0 || point.x >= 1920 || point.y >= 1080)
      return std::nullopt;
    return monitor();
  }
  Expected<PhysicalPoint> cursor_position() const override { return PhysicalPoint{5, 6}; }

  static Monitor monitor() { return {"HDMI-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0}; }
};

class StillWindow final : public DesktopWindow {
 public:
  std::string label() const override { return "main"; }
  std::string title() const override { return "Parlevo"; }
  Expected<PhysicalPoint> inner_position() const override { return PhysicalPoint{10, 40}; }
  Expected<PhysicalPoint> outer_position() const override { return PhysicalPoint{10, 10}; }
  PhysicalSize inner_size() const override { return {1400, 900}; }
  PhysicalSize outer_size() const override { return {1400, 930}; }
  double scale_factor() const override { return 1.0; }
  std::optional<Monitor> current_monitor() const override { return StillScreen::monitor(); }
  WindowStates states() const override { return {.closable = true, .visible = maximized_}; }
  Theme theme() const override { return Theme::light; }
  void toggle_maximize() override { maximized_ = !maximized_; }
  PhysicalPoint webview_position() const override { return {0, 0}; }
  PhysicalSize webview_size() const override { return {1400, 900}; }
  Status toggle_devtools() override { return fail("the developer tools are off in this build"); }

 private:
  bool maximized_ = false;
};

// A user whose application folders are all in one place that holds nothing.
class EmptyFolders final : public StandardFolders {
 public:
  Expected<std::string> folder(std::string_view name) const override {
    if (name == "temp")
      return std::string("/tmp");
    return fmt::format("/nonexistent/parlevo-fuzz/{}", name);
  }
  std::vector<std::string> names() const override { return {"appData", "temp"}; }
};

// Capture threads that end at once and proxy sessions that end at once: a session started by
// the page ends by itself.
//
// Session control detaches the capture threads, so it cannot say when they are gone; these count
// them by the copies of their body.
class InstantCapture {
 public:
  audio::CaptureServices services() const {
    const auto capture = [token = runners_.token()](AppHandle, audio::ChunkSender chunks,
                                                    audio::SessionActivity) { chunks.reset(); };
    return {capture,
            [](audio::SttSessionInputs) -> boost::asio::awaitable<Status> { co_return Status{}; },
            capture,
            [](boost::asio::any_io_executor, const audio::ChunkSender& interviewer,
               const audio::ChunkSender& candidate,
               const audio::SessionActivity&) -> Expected<audio::CaptureStageInputs> {
              return audio::CaptureStageInputs{interviewer, candidate};
            }};
  }

  // Call once the services are handed over and before any session starts.
  void mark_at_rest() { copies_at_rest_ = runners_.copies(); }

  // Waits until every capture thread started since mark_at_rest() has ended; false when the
  // deadline passed first.
  bool wait_until_threads_ended(std::chrono::steady_clock::time_point deadline) const {
    return runners_.wait_until_back_to(copies_at_rest_, deadline);
  }

 private:
  testing::CaptureRunnerTokens runners_;
  long copies_at_rest_ = 0;
};

}  // namespace parlevo::fuzzing
