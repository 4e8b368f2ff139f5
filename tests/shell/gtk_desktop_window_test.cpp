// The window as GTK and WebKit have it, on a display of the test's own (on_own_display.py): the
// web inspector opens only where the build turns WebKit's developer extras on, and the page
// learns why it does not elsewhere.

#include <memory>

#include <gtest/gtest.h>

#include "lib/operations/shell_operations.hpp"
#include "lib/operations/window_module.hpp"
#include "lib/platform/linux/gtk_desktop_window.hpp"
#include "support/recorders.hpp"

namespace parlevo {
namespace {

using nlohmann::json;

// A shown window holding a web view, as the window shell makes it, with the inspector on or off.
class ShownWebView {
 public:
  explicit ShownWebView(bool developer_extras)
      : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
        view_(WEBKIT_WEB_VIEW(webkit_web_view_new())) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_),
                                                developer_extras);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_html(view_, "<p>page</p>", "about:blank");
  }
  ~ShownWebView() { gtk_widget_destroy(window_); }
  ShownWebView(const ShownWebView&) = delete;
  ShownWebView& operator=(const ShownWebView&) = delete;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  bool inspector_open() const {
    return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view_)) != nullptr;
  }

 private:
  GtkWidget* window_;  // owns the view
  WebKitWebView* view_;
};

// Runs the main loop until `done` holds or `seconds` have passed; whether it holds.
template <typename Condition>
bool run_until(Condition done, int seconds = 10) {
  const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(10'000);
  }
  return done();
}

class GtkDesktopWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  ShellOperations operations{AppHandle(std::make_shared<testing::RecordingEventSink>())};
  WindowProperties properties = [] {
    WindowProperties main;
    main.label = "main";
    return main;
  }();
};

TEST_F(GtkDesktopWindowTest, TheInspectorIsOffWhereTheBuildLeavesItOut) {
  const ShownWebView shown(false);
  platform::gtk::GtkDesktopWindow window(shown.window(), shown.view(), properties);
  operations.install(std::make_shared<WebviewModule>(window));

  const auto reply = operations.call("webview|internal_toggle_devtools", json::object());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value,
            json("webview|internal_toggle_devtools: the developer tools are off in this build"));
  EXPECT_FALSE(run_until([&] { return shown.inspector_open(); }, 1));
}

TEST_F(GtkDesktopWindowTest, TheInspectorOpensAndClosesWhereTheBuildHasIt) {
  const ShownWebView shown(true);
  platform::gtk::GtkDesktopWindow window(shown.window(), shown.view(), properties);
  operations.install(std::make_shared<WebviewModule>(window));

  EXPECT_TRUE(operations.call("webview|internal_toggle_devtools", json::object()).ok);
  EXPECT_TRUE(run_until([&] { return shown.inspector_open(); }));
  EXPECT_TRUE(operations.call("webview|internal_toggle_devtools", json::object()).ok);
  EXPECT_TRUE(run_until([&] { return !shown.inspector_open(); }));
}

}  // namespace
}  // namespace parlevo
