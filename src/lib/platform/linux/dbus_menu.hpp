#pragma once
// A menu exported over D-Bus with the com.canonical.dbusmenu interface, the form in which a
// StatusNotifierItem hands its menu to the tray host, which draws it. Items get numeric ids
// (0 is the menu itself) that hold until the menu changes; each change raises the layout's
// revision, and the host reads the layout again.

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/expected.hpp"
#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/main_thread.hpp"
#include "lib/platform/menu_surface.hpp"

namespace parlevo::platform::gtk {

class DBusMenu {
 public:
  // Exports an empty menu at `object_path`; picked items are handed to `picked`. Main thread.
  static Expected<std::unique_ptr<DBusMenu>> export_at(GDBusConnection* connection,
                                                       std::string object_path,
                                                       MenuItemPicked picked);
  ~DBusMenu();
  DBusMenu(const DBusMenu&) = delete;
  DBusMenu& operator=(const DBusMenu&) = delete;

  void set_menu(std::shared_ptr<menu::MenuNode> menu);
  // The items changed: the host is told soon, once for many changes.
  void refresh();

 private:
  struct Entry {
    std::weak_ptr<menu::MenuNode> node;  // null for the menu itself, id 0
    std::vector<int> children;
  };

  DBusMenu(GDBusConnection* connection, std::string object_path, MenuItemPicked picked);
  static void on_method_call(GDBusConnection* connection, const gchar* sender,
                             const gchar* object_path, const gchar* interface_name,
                             const gchar* method_name, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection* connection, const gchar* sender,
                                   const gchar* object_path, const gchar* interface_name,
                                   const gchar* property_name, GError** error, gpointer self);

  void number_items();
  void number_below(const menu::MenuNode& menu, int id);
  GVariant* properties_of(int id, GVariant* wanted) const;
  GVariant* layout_of(int id, int depth, GVariant* wanted) const;
  void pick(int id);
  void publish();

  GObjectPtr<GDBusConnection> connection_;
  std::string object_path_;
  MenuItemPicked picked_;
  guint registration_ = 0;
  std::shared_ptr<menu::MenuNode> menu_;
  std::vector<Entry> entries_;
  guint32 revision_ = 1;
  // Last, so that it goes first: its task uses the members above.
  IdleOnce publish_{[this] { publish(); }};
};

}  // namespace parlevo::platform::gtk
