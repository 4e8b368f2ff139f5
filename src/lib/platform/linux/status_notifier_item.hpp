#pragma once
// A tray icon through the freedesktop StatusNotifierItem protocol: the item lives on the session
// bus under a name of its own, registers with the StatusNotifierWatcher whenever one runs (now
// or later), and hands its menu over as a com.canonical.dbusmenu menu. The tray host (the
// desktop's panel) draws both. Each icon has its own connection to the bus, because hosts look
// for the item at one fixed object path under its name.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "lib/platform/linux/dbus_menu.hpp"
#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/tray_icon.hpp"

namespace parlevo::platform::gtk {

class StatusNotifierItem final : public TrayIcon {
 public:
  // Main thread. Fails when there is no session bus to put the item on.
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
  StatusNotifierItem(GObjectPtr<GDBusConnection> connection, std::string id,
                     TrayCallbacks callbacks);
  Status start();
  void own_name();
  void release_name();
  void register_with_watcher();
  void emit(const char* signal, GVariant* arguments = nullptr);
  GVariant* property(std::string_view name) const;

  static void on_method_call(GDBusConnection* connection, const gchar* sender,
                             const gchar* object_path, const gchar* interface_name,
                             const gchar* method_name, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection* connection, const gchar* sender,
                                   const gchar* object_path, const gchar* interface_name,
                                   const gchar* property_name, GError** error, gpointer self);

  GObjectPtr<GDBusConnection> connection_;
  std::string id_;
  std::string bus_name_;
  TrayCallbacks callbacks_;
  menu::Icon icon_;
  std::string title_;
  std::string tooltip_;
  bool visible_ = true;
  bool menu_on_left_click_ = true;
  std::unique_ptr<DBusMenu> menu_;
  guint registration_ = 0;
  guint name_owner_ = 0;
  guint watcher_ = 0;
  bool name_acquired_ = false;
  bool watcher_present_ = false;
};

}  // namespace parlevo::platform::gtk
