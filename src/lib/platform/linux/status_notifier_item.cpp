#include "lib/platform/linux/status_notifier_item.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lib/log_text.hpp"
#include "lib/platform/linux/icon_pixels.hpp"
#include "lib/platform/linux/shell_log.hpp"
#include "lib/platform/linux/shell_resources.hpp"

namespace parlevo::platform {
namespace gtk {
namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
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

StatusNotifierItem::StatusNotifierItem(std::shared_ptr<SessionBus> bus, std::string id,
                                       TrayCallbacks callbacks)
    : bus_(std::move(bus)),
      id_(std::move(id)),
      callbacks_(std::move(callbacks)),
      icon_(application_icon()) {
  // Paths of the icon's own, as every icon of the program shares the connection's name.
  const unsigned number = bus_->next_object_number();
  item_path_ = fmt::format("/StatusNotifierItem/{}", number);
  menu_path_ = fmt::format("/MenuBar/{}", number);
}

Expected<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(std::string id,
                                                                         TrayCallbacks callbacks) {
  auto bus = SessionBus::shared();
  if (!bus)
    return fail(fmt::format("the tray icon cannot be shown: {}", bus.error()));
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(std::move(bus).value(), std::move(id), std::move(callbacks)));
  auto& self = *item;
  self.waiting_for_bus_ = self.bus_->when_ready(
      [&self](Expected<GDBusConnection*> connection) { self.connected(std::move(connection)); });
  return item;
}

void StatusNotifierItem::connected(Expected<GDBusConnection*> connection) {
  waiting_for_bus_ = 0;
  if (!connection) {
    shell_log(logging::Level::warn, "the tray icon {} cannot be shown: {}", logging::printable(id_),
              connection.error());
    return;
  }
  if (auto started = start(*connection); !started)
    shell_log(logging::Level::warn, "the tray icon {} cannot be shown: {}", logging::printable(id_),
              started.error());
}

Status StatusNotifierItem::start(GDBusConnection* connection) {
  auto menu = DBusMenu::export_at(connection, menu_path_, [this](menu::MenuNode& item) {
    if (callbacks_.item_picked)
      callbacks_.item_picked(item);
  });
  if (!menu)
    return fail(menu.error());
  menu_ = std::move(menu).value();
  if (menu_node_)
    menu_->set_menu(std::move(menu_node_));

  static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
  GError* raw_error = nullptr;
  registration_ = g_dbus_connection_register_object(
      connection, item_path_.c_str(), interface_info(), &vtable, this, nullptr, &raw_error);
  const GErrorPtr error(raw_error);
  if (registration_ == 0) {
    menu_.reset();
    return fail(fmt::format("the item cannot be put on D-Bus: {}", error->message));
  }
  connection_ = retain(connection);
  watch_for_watcher();
  return {};
}

void StatusNotifierItem::watch_for_watcher() {
  watcher_ = g_bus_watch_name_on_connection(
      connection_.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self_pointer) {
        auto& self = *static_cast<StatusNotifierItem*>(self_pointer);
        self.watcher_present_ = true;
        self.register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer self_pointer) {
        auto& self = *static_cast<StatusNotifierItem*>(self_pointer);
        if (self.watcher_present_) {
          shell_log(logging::Level::info,
                    "the tray host went away; the tray icon {} waits for another",
                    logging::printable(self.id_));
        } else {
          shell_log(logging::Level::info,
                    "no tray host runs; the tray icon {} appears when one starts",
                    logging::printable(self.id_));
        }
        self.watcher_present_ = false;
      },
      this, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
  if (waiting_for_bus_ != 0)
    bus_->forget(waiting_for_bus_);
  if (watcher_ != 0)
    g_bus_unwatch_name(watcher_);
  if (registration_ != 0) {
    // Hosts hide the item at once; its objects going away then lets them drop it.
    visible_ = false;
    emit("NewStatus", g_variant_new("(s)", status()));
    g_dbus_connection_unregister_object(connection_.get(), registration_);
  }
  menu_.reset();
}

// The watcher takes the caller's unique name with the object path it is given.
void StatusNotifierItem::register_with_watcher() {
  g_dbus_connection_call(
      connection_.get(), watcher_name, "/StatusNotifierWatcher", watcher_name,
      "RegisterStatusNotifierItem", g_variant_new("(s)", item_path_.c_str()), nullptr,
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
      std::make_unique<std::string>(id_).release());
}

void StatusNotifierItem::emit(const char* signal, GVariant* arguments) {
  if (!connection_) {
    // Nobody can have read the item yet: what it holds now is what hosts will read first.
    if (arguments)
      g_variant_unref(g_variant_ref_sink(arguments));
    return;
  }
  g_dbus_connection_emit_signal(connection_.get(), nullptr, item_path_.c_str(), item_interface,
                                signal, arguments, nullptr);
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

// Hosts show an Active item and hide (or fold away) a Passive one.
void StatusNotifierItem::set_visible(bool visible) {
  if (visible == visible_)
    return;
  visible_ = visible;
  emit("NewStatus", g_variant_new("(s)", status()));
}

void StatusNotifierItem::set_menu(std::shared_ptr<menu::MenuNode> menu) {
  if (menu_) {
    menu_->set_menu(std::move(menu));
  } else {
    menu_node_ = std::move(menu);
  }
}

void StatusNotifierItem::set_menu_on_left_click(bool menu_on_left_click) {
  menu_on_left_click_ = menu_on_left_click;
}

void StatusNotifierItem::refresh_menu() {
  if (menu_)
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
    return g_variant_new_string(status());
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
    return g_variant_new_object_path(menu_path_.c_str());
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
