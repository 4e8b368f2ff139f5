#include "lib/platform/linux/gtk_window_shell.hpp"

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/platform/linux/shell_log.hpp"
#include "lib/platform/linux/shell_pages.hpp"
#include "lib/platform/linux/shell_resources.hpp"
#include "lib/platform/linux/web_rendering.hpp"
#include "lib/platform/linux/web_sandbox.hpp"

namespace parlevo::platform {
namespace gtk {
namespace {

constexpr std::string_view settings_placeholder = "__PARLEVO_BRIDGE_SETTINGS__";

// 128 random bits as hexadecimal text, new for every process.
std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0)
      throw std::runtime_error("no random bytes for the bridge token");
    filled += static_cast<std::size_t>(got);
  }
  std::string token;
  for (const unsigned char byte : bytes)
    token += fmt::format("{:02x}", byte);
  return token;
}

// Cookies (in SQLite), local storage, other site data and the cache live in the data folder,
// so what the page stores survives a restart; a private window keeps nothing.
GObjectPtr<WebKitWebContext> make_web_context(const std::filesystem::path& data_folder,
                                              bool incognito) {
  GObjectPtr<WebKitWebsiteDataManager> data;
  if (incognito) {
    data = adopt(webkit_website_data_manager_new_ephemeral());
  } else {
    const std::string data_path = data_folder.string();
    const std::string cache_path = (data_folder / "cache").string();
    data =
        adopt(webkit_website_data_manager_new("base-data-directory", data_path.c_str(),
                                              "base-cache-directory", cache_path.c_str(), nullptr));
    const std::string cookies_path = (data_folder / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data.get()), cookies_path.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  auto context = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  enable_web_sandbox(context.get());
  // Spelling suggestions in the context menu need the spelling checker, in the user's languages.
  webkit_web_context_set_spell_checking_enabled(context.get(), TRUE);
  return context;
}

// The script interface goes into the main frame of trusted documents only, at document start.
// Its settings (the trusted origins and the token) are written into its one placeholder as
// JSON, which is a valid script expression: nothing is pasted in as code.
GObjectPtr<WebKitUserContentManager> make_content_manager(const TrustedOrigins& origins,
                                                          const std::string& token) {
  auto content = adopt(webkit_user_content_manager_new());
  const auto script_file = shell_resource("bridge.js");
  if (!script_file)
    throw std::runtime_error("the page's script interface is missing from the program");
  std::string source(as_text(script_file.get()));
  const auto placeholder = source.find(settings_placeholder);
  if (placeholder == std::string::npos)
    throw std::runtime_error("the page's script interface has no place for its settings");
  const nlohmann::json settings = {{"origins", {origins.page_origin(), origins.shell_origin()}},
                                   {"token", token}};
  source.replace(placeholder, settings_placeholder.size(), settings.dump());

  const auto patterns = origins.injection_patterns();
  std::vector<const gchar*> allow_list;
  for (const auto& pattern : patterns)
    allow_list.push_back(pattern.c_str());
  allow_list.push_back(nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
  return content;
}

// No zoom by keyboard or wheel: whatever asks the view to zoom, it stays at 100 %.
void keep_zoom_fixed(WebKitWebView* view) {
  g_signal_connect(view, "notify::zoom-level",
                   G_CALLBACK(+[](WebKitWebView* zoomed, GParamSpec*, gpointer) {
                     if (webkit_web_view_get_zoom_level(zoomed) != 1.0)
                       webkit_web_view_set_zoom_level(zoomed, 1.0);
                   }),
                   nullptr);
}

WebKitWebView* make_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                             const WindowProperties& properties) {
  // Extensions (WebKit web process extensions) are never loaded: the context is given no
  // extensions folder.
  const auto settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), properties.javascript_enabled);
  webkit_settings_set_enable_developer_extras(settings.get(), properties.devtools);
  // Composited on a GPU, direct without one: in software rendering the page's frames cost its
  // web process several times the CPU composited (see web_rendering.hpp).
  const RenderingChoice rendering = choose_web_rendering(rendering_facts());
  shell_log(logging::Level::info, "web view rendering: {} ({})",
            rendering_name(rendering.rendering), rendering.reason);
  webkit_settings_set_hardware_acceleration_policy(
      settings.get(), rendering.rendering == WebRendering::composited
                          ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                          : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings",
                                            settings.get(), nullptr));
  if (!properties.zoom_hotkeys_enabled)
    keep_zoom_fixed(view);
  // The minimum inner size: the window cannot be made smaller than its content.
  gtk_widget_set_size_request(GTK_WIDGET(view), properties.min_width, properties.min_height);
  return view;
}

GtkWidget* make_window(const WindowProperties& properties) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, properties.title.c_str());
  gtk_window_set_default_size(window, properties.width, properties.height);
  gtk_window_set_position(window, GTK_WIN_POS_NONE);  // the system places it
  gtk_window_set_resizable(window, properties.resizable);
  gtk_window_set_decorated(window, properties.decorations);
  gtk_window_set_deletable(window, properties.closable);
  gtk_window_set_keep_above(window, properties.always_on_top);
  gtk_window_set_keep_below(window, properties.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, properties.skip_taskbar);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, properties.focus);
  if (properties.visible_on_all_workspaces)
    gtk_window_stick(window);
  if (properties.maximized)
    gtk_window_maximize(window);
  if (properties.fullscreen)
    gtk_window_fullscreen(window);
  if (const auto icon = window_icon())
    gtk_window_set_icon(window, icon.get());
  return widget;
}

}  // namespace

GtkWindowShell::GtkWindowShell(const WindowShellSetup& setup)
    : config_(setup.config),
      events_(setup.events),
      operations_(setup.operations),
      origins_(setup.config.page_location) {
  const WindowProperties& properties = config_.window;
  const std::string token = random_token();

  context_ = make_web_context(setup.data_folder, properties.incognito);
  serve_shell_pages(context_.get(), config_.content_security_policy);
  content_ = make_content_manager(origins_, token);

  window_ = make_window(properties);
  view_ = make_web_view(context_.get(), content_.get(), properties);
  // A column: the page's menu bar, when it sets one, above the web view.
  layout_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(layout_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), layout_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_close_requested), this);

  calls_ = std::make_unique<PageCalls>(content_.get(), view_, origins_, token, setup.bridge);
  page_events_ = std::make_unique<PageEvents>(view_, properties.label, origins_);
  navigation_ =
      std::make_unique<PageNavigation>(view_, config_.page_location, origins_, setup.operations);
  if (properties.drag_drop_enabled)
    drops_ = std::make_unique<FileDrops>(
        GTK_WIDGET(view_),
        [&readable = setup.readable_files](const auto& paths) { readable.hand_over(paths); });
  downloads_ = std::make_unique<Downloads>(context_.get(), origins_);
  permissions_ = std::make_unique<PermissionRefusals>(view_);
  context_menu_ = std::make_unique<EditingContextMenu>(view_);
  events_.attach(page_events_.get());
  operations_.set_background(
      [this](auto work, auto done) { worker_.run(std::move(work), std::move(done)); });
  modules_ = std::make_unique<WindowModules>(
      setup.operations, WindowParts{GTK_WINDOW(window_), GTK_BOX(layout_), view_, config_});
}

GtkWindowShell::~GtkWindowShell() {
  events_.attach(nullptr);
  operations_.set_background({});
  modules_.reset();
  context_menu_.reset();
  permissions_.reset();
  downloads_.reset();
  drops_.reset();
  navigation_.reset();
  page_events_.reset();
  calls_.reset();
  gtk_widget_destroy(window_);
}

int GtkWindowShell::run() {
  if (config_.window.visible) {
    gtk_widget_show_all(window_);
    if (config_.window.focus)
      gtk_window_present(GTK_WINDOW(window_));
  }
  shell_log(logging::Level::info, "the window {} is open", config_.window.label);
  navigation_->open_page();
  gtk_main();
  return 0;
}

gboolean GtkWindowShell::on_close_requested(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing the window ends the process at once. Work under way, a capture session included,
  // ends with it without being wound down; the log file is already written through.
  shell_log(logging::Level::info, "the window {} was closed",
            static_cast<GtkWindowShell*>(self)->config_.window.label);
  std::fflush(stdout);
  std::_Exit(EXIT_SUCCESS);
}

}  // namespace gtk

// WebKitGTK needs nothing from the process environment here, also as root under Xvfb: its
// sandbox runs where bubblewrap can make namespaces (and stays off, with a warning, where it
// cannot), and without a GPU it renders in software by itself. What a
// headless machine must provide is the test harness's business (tests/shell): an X server of
// 24-bit depth and, where no session bus runs, DBUS_SESSION_BUS_ADDRESS set to a non-address
// (or a private bus from dbus-run-session), or else GLib starts a bus of its own with
// dbus-launch that outlives the program.
Expected<std::unique_ptr<WindowShell>> make_window_shell(WindowShellSetup setup) {
  // The desktop matches the window with its desktop entry by these: the X11 WM_CLASS and the
  // Wayland application id are both the application identifier, the entry's file name.
  // GTK's start-up would give the class a capital, so it is set once GTK runs.
  const Identity& identity = setup.config.identity;
  g_set_prgname(identity.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return fail("the window cannot be shown: no display can be opened (is DISPLAY set?)");
  gdk_set_program_class(identity.identifier.c_str());
  try {
    return std::unique_ptr<WindowShell>(std::make_unique<gtk::GtkWindowShell>(setup));
  } catch (const std::exception& error) {
    return fail(fmt::format("the window cannot be made: {}", error.what()));
  }
}

}  // namespace parlevo::platform
