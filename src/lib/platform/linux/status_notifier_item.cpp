#include "lib/platform/linux/status_notifier_item.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "lib/log_text.hpp"
#include "lib/platform/linux/icon_pixels.hpp"
#include "lib/platform/linux/shell_log.hpp"
#include "lib/platform/linux/shell_resources.hpp"

namespace parlevo::platform {
namespace gtk {
namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

constexpr const char* interface_xml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interface_info() {
  // Parsed once; the description is constant and lives as long as the process.
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
  return node->interfaces[0];
}

// The session bus's address, without GLib's fallback of starting a bus of its own (through
// dbus-launch), on which no tray host could ever be found.
Expected<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const auto socket = std::filesystem::path(runtime) / "bus";
    std::error_code error;
    if (std::filesystem::is_socket(socket, error)) {
      const GCharPtr escaped(g_dbus_address_escape_value(socket.c_str()));
      return fmt::format("unix:path={}", escaped.get());
    }
  }
  return fail("no D-Bus session bus is available (DBUS_SESSION_BUS_ADDRESS is not set)");
}

Expected<GObjectPtr<GDBusConnection>> connect_to_session_bus() {
  const auto address = session_bus_address();
  if (!address)
    return fail(address.error());
  GError* raw_error = nullptr;
  auto connection = adopt(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw_error));
  const GErrorPtr error(raw_error);
  if (!connection)
    return fail(fmt::format("the D-Bus session bus at `{}` cannot be reached: {}", *address,
                            error->message));
  return connection;
}

GVariant* pixmaps_of(const menu::Icon& icon) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  if (icon.width > 0 && icon.height > 0) {
    const auto argb = argb32_of(icon);
    g_variant_builder_add(
        &pixmaps, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&pixmaps);
}

GVariant* no_pixmaps() {
  return g_variant_new("a(iiay)", nullptr);
}

// The program's own icon, for a tray icon that the page has given none.
menu::Icon application_icon() {
  const auto icon = window_icon();
  return icon ? icon_of(icon.get()) : menu::Icon{};
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(GObjectPtr<GDBusConnection> connection, std::string id,
                                       TrayCallbacks callbacks)
    : connection_(std::move(connection)),
      id_(std::move(id)),
      callbacks_(std::move(callbacks)),
      icon_(application_icon()) {
  // A bus name of our own per icon, made unique by the connection's unique name (":1.42").
  std::string unique = g_dbus_connection_get_unique_name(connection_.get());
  std::ranges::replace(unique, '.', '_');
  std::erase(unique, ':');
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), unique);
}

Expected<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(std::string id,
                                                                         TrayCallbacks callbacks) {
  auto connection = connect_to_session_bus();
  if (!connection)
    return fail(fmt::format("the tray icon cannot be shown: {}", connection.error()));
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(std::move(connection).value(), std::move(id), std::move(callbacks)));
  if (auto started = item->start(); !started)
    return fail(fmt::format("the tray icon cannot be shown: {}", started.error()));
  return item;
}

Status StatusNotifierItem::start() {
  auto menu = DBusMenu::export_at(connection_.get(), menu_path, [this](menu::MenuNode& item) {
    if (callbacks_.item_picked)
      callbacks_.item_picked(item);
  });
  if (!menu)
    return fail(menu.error());
  menu_ = std::move(menu).value();

  static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
  GError* raw_error = nullptr;
  registration_ = g_dbus_connection_register_object(connection_.get(), item_path, interface_info(),
                                                    &vtable, this, nullptr, &raw_error);
  const GErrorPtr error(raw_error);
  if (registration_ == 0)
    return fail(fmt::format("the item cannot be put on D-Bus: {}", error->message));

  watcher_ = g_bus_watch_name_on_connection(
      connection_.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self_pointer) {
        auto& self = *static_cast<StatusNotifierItem*>(self_pointer);
        self.watcher_present_ = true;
        self.register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer self_pointer) {
        auto& self = *static_cast<StatusNotifierItem*>(self_pointer);
        if (self.watcher_present_)
          shell_log(logging::Level::info,
                    "the tray host went away; the tray icon {} waits for "
                    "another",
                    logging::printable(self.id_));
        self.watcher_present_ = false;
      },
      this, nullptr);
  own_name();
  return {};
}

StatusNotifierItem::~StatusNotifierItem() {
  if (watcher_ != 0)
    g_bus_unwatch_name(watcher_);
  release_name();
  if (registration_ != 0)
    g_dbus_connection_unregister_object(connection_.get(), registration_);
  menu_.reset();
  g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
}

void StatusNotifierItem::own_name() {
  if (name_owner_ != 0)
    return;
  name_owner_ = g_bus_own_name_on_connection(
      connection_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer self_pointer) {
        auto& self = *static_cast<StatusNotifierItem*>(self_pointer);
        self.name_acquired_ = true;
        self.register_with_watcher();
      },
      [](GDBusConnection*, const gchar* name, gpointer self_pointer) {
        auto& self = *static_cast<StatusNotifierItem*>(self_pointer);
        if (self.name_acquired_ || self.visible_)
          shell_log(logging::Level::warn, "the tray icon {} lost its bus name {}",
                    logging::printable(self.id_), name);
        self.name_acquired_ = false;
      },
      this, nullptr);
}

// Hosts drop an item whose bus name goes away: that is how the icon is hidden.
void StatusNotifierItem::release_name() {
  if (name_owner_ == 0)
    return;
  g_bus_unown_name(name_owner_);
  name_owner_ = 0;
  name_acquired_ = false;
}

void StatusNotifierItem::register_with_watcher() {
  if (!watcher_present_ || !name_acquired_) {
    if (!watcher_present_ && name_acquired_)
      shell_log(logging::Level::info, "no tray host runs; the tray icon {} appears when one starts",
                logging::printable(id_));
    return;
  }
  g_dbus_connection_call(
      connection_.get(), watcher_name, "/StatusNotifierWatcher", watcher_name,
      "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* connection, GAsyncResult* result, gpointer id_pointer) {
        const std::unique_ptr<std::string> id(static_cast<std::string*>(id_pointer));
        GError* raw_error = nullptr;
        const GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &raw_error));
        const GErrorPtr error(raw_error);
        if (error) {
          shell_log(logging::Level::warn, "the tray host refused the tray icon {}: {}",
                    logging::printable(*id), logging::printable(error->message));
        } else {
          shell_log(logging::Level::info, "the tray icon {} is registered with the tray host",
                    logging::printable(*id));
        }
      },
      new std::string(id_));
}

void StatusNotifierItem::emit(const char* signal, GVariant* arguments) {
  g_dbus_connection_emit_signal(connection_.get(), nullptr, item_path, item_interface, signal,
                                arguments, nullptr);
}

void StatusNotifierItem::set_icon(std::optional<menu::Icon> icon) {
  icon_ = icon ? std::move(*icon) : application_icon();
  emit("NewIcon");
}

void StatusNotifierItem::set_title(std::string title) {
  title_ = std::move(title);
  emit("NewTitle");
}

void StatusNotifierItem::set_tooltip(std::string tooltip) {
  tooltip_ = std::move(tooltip);
  emit("NewToolTip");
}

void StatusNotifierItem::set_visible(bool visible) {
  visible_ = visible;
  if (visible) {
    own_name();
  } else {
    release_name();
  }
}

void StatusNotifierItem::set_menu(std::shared_ptr<menu::MenuNode> menu) {
  menu_->set_menu(std::move(menu));
}

void StatusNotifierItem::set_menu_on_left_click(bool menu_on_left_click) {
  menu_on_left_click_ = menu_on_left_click;
}

void StatusNotifierItem::refresh_menu() {
  menu_->refresh();
}

GVariant* StatusNotifierItem::property(std::string_view name) const {
  if (name == "Category")
    return g_variant_new_string("ApplicationStatus");
  if (name == "Id")
    return g_variant_new_string(id_.c_str());
  if (name == "Title")
    return g_variant_new_string(title_.c_str());
  if (name == "Status")
    return g_variant_new_string("Active");
  if (name == "WindowId")
    return g_variant_new_int32(0);
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "IconPixmap")
    return pixmaps_of(icon_);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
    return no_pixmaps();
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip_.c_str(), "");
  if (name == "ItemIsMenu")
    return g_variant_new_boolean(menu_on_left_click_);
  if (name == "Menu")
    return g_variant_new_object_path(menu_path);
  return nullptr;
}

void StatusNotifierItem::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* method_name, GVariant* parameters,
                                        GDBusMethodInvocation* invocation, gpointer self_pointer) {
  auto& self = *static_cast<StatusNotifierItem*>(self_pointer);
  const std::string_view method(method_name);
  std::optional<TrayClick::Button> button;
  if (method == "Activate") {
    button = TrayClick::Button::left;
  } else if (method == "SecondaryActivate") {
    button = TrayClick::Button::middle;
  } else if (method == "ContextMenu") {
    button = TrayClick::Button::right;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (button && self.callbacks_.clicked) {
    TrayClick click{*button, 0, 0};
    g_variant_get(parameters, "(ii)", &click.x, &click.y);
    self.callbacks_.clicked(click);
  }
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                              const gchar*, const gchar* property_name,
                                              GError** error, gpointer self_pointer) {
  GVariant* value = static_cast<StatusNotifierItem*>(self_pointer)->property(property_name);
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s",
                property_name);
  return value;
}

}  // namespace gtk

Expected<std::unique_ptr<TrayIcon>> make_tray_icon(std::string id, TrayCallbacks callbacks) {
  auto item = gtk::StatusNotifierItem::create(std::move(id), std::move(callbacks));
  if (!item)
    return fail(item.error());
  return std::unique_ptr<TrayIcon>(std::move(item).value());
}

}  // namespace parlevo::platform
