#pragma once
// A tray icon through the freedesktop StatusNotifierItem protocol: the item and its menu (a
// com.canonical.dbusmenu menu) live at object paths of their own on the program's one
// session-bus connection, which all its icons share; the item registers with the
// StatusNotifierWatcher by its object path whenever one runs (now or later), and the tray host
// (the desktop's panel) draws both. A hidden icon stays registered with its status Passive, as
// hosts know the item by the connection's name, which the other icons keep.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "lib/platform/linux/dbus_menu.hpp"
#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/session_bus.hpp"
#include "lib/platform/tray_icon.hpp"

namespace parlevo::platform::gtk {

class StatusNotifierItem final : public TrayIcon {
 public:
  // Main thread. Fails when there is no session bus to put the item on; the item shows once
  // the program's connection to the bus is made.
  static Expected<std::unique_ptr<StatusNotifierItem>> create(std::string id,
                                                              TrayCallbacks callbacks);
  ~StatusNotifierItem() override;
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_icon(std::optional<menu::Icon> icon) override;
  void set_title(std::string title) override;
  void set_tooltip(std::string tooltip) override;
  void set_visible(bool visible) override;
  void set_menu(std::shared_ptr<menu::MenuNode> menu) override;
  void set_menu_on_left_click(bool menu_on_left_click) override;
  void refresh_menu() override;

 private:
  StatusNotifierItem(std::shared_ptr<SessionBus> bus, std::string id, TrayCallbacks callbacks);
  void connected(Expected<GDBusConnection*> connection);
  Status start(GDBusConnection* connection);
  void watch_for_watcher();
  void register_with_watcher();
  void emit(const char* signal, GVariant* arguments = nullptr);
  GVariant* property(std::string_view name) const;
  const char* status() const { return visible_ ? "Active" : "Passive"; }

  static void on_method_call(GDBusConnection* connection, const gchar* sender,
                             const gchar* object_path, const gchar* interface_name,
                             const gchar* method_name, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection* connection, const gchar* sender,
                                   const gchar* object_path, const gchar* interface_name,
                                   const gchar* property_name, GError** error, gpointer self);

  std::shared_ptr<SessionBus> bus_;
  SessionBus::Ticket waiting_for_bus_ = 0;
  std::string id_;
  std::string item_path_;
  std::string menu_path_;
  TrayCallbacks callbacks_;
  menu::Icon icon_;
  std::string title_;
  std::string tooltip_;
  bool visible_ = true;
  bool menu_on_left_click_ = true;
  std::shared_ptr<menu::MenuNode> menu_node_;  // kept until the menu is exported
  GObjectPtr<GDBusConnection> connection_;     // null until the bus is connected
  std::unique_ptr<DBusMenu> menu_;
  guint registration_ = 0;
  guint watcher_ = 0;
  bool watcher_present_ = false;
};

}  // namespace parlevo::platform::gtk
