// A StatusNotifierWatcher for the tray tests: the part of a desktop panel that tray icons
// register with, on the session bus that DBUS_SESSION_BUS_ADDRESS names (the test's private
// one). It reports on standard output, one JSON object a line, and takes commands on standard
// input, one a line:
//   properties <service>        the item's properties        -> {"event": "properties", ...}
//   layout <service>            its menu, as the host reads it -> {"event": "layout", ...}
//   click <service> <label>     picks the menu item with that label, as a host does on a click
//   activate <service> <x> <y>  a left click on the icon
// and on its own {"event": "ready"}, {"event": "registered"|"unregistered", "service": ...} and
// {"event": "status", "service": ..., "status": ...} when an item tells its new status.
// An item registers by a bus name (looked for at /StatusNotifierItem) or by an object path of
// the caller's, which it is then known by as "<sender><path>", as desktop panels do. Like them
// the watcher drops an item when its name leaves the bus or when its object is no longer there
// as the item signals a change.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr const char* watcher_xml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// The one session-bus connection. main sets it before it registers the object, and every call,
// watch and signal below goes through it.
GDBusConnection* bus = nullptr;

// Where an item's object is: a bus name and an object path.
struct ItemAddress {
  std::string name;
  // An item that registers by bus name alone keeps this default path.
  std::string path = "/StatusNotifierItem";
};

struct Item {
  ItemAddress address;
  // Ids of the name watch and the signal subscription. drop ends both before it erases the item.
  guint name_watch = 0;
  guint signals = 0;
};
// Keyed by the service string as the watcher reports it: either a bus name, or the sender's unique
// name followed by the object path, as ":1.42/org/x/Item".
std::map<std::string, Item> items;  // by service

// Registered items answer with their stored address. Any other string is split at its first slash,
// so ":1.42/org/x/Item" gives name ":1.42" and path "/org/x/Item", and "org.x.Item" gives that
// name at the default path. Commands can therefore reach items the watcher never saw register.
ItemAddress address_of(const std::string& service) {
  if (const auto found = items.find(service); found != items.end())
    return found->second.address;
  const auto slash = service.find('/');
  if (slash == std::string::npos)
    return {service};
  return {service.substr(0, slash), service.substr(slash)};
}

void say(const json& message) {
  // std::endl flushes after each object, so the test reading the pipe gets every event as soon as
  // it happens.
  std::cout << message.dump() << std::endl;
}

// Strings and object paths become JSON strings, and booleans, int32 and uint32 become numbers.
// Byte arrays become lowercase hex, so bytes 0x0a 0xff give "0aff". A variant is unwrapped. Any
// other container, including a{sv} dictionaries, becomes a JSON array of its converted children,
// so each dictionary entry is a [key, value] pair. Everything else falls back to the GVariant text
// form.
json json_of(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(value, nullptr);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    return static_cast<bool>(g_variant_get_boolean(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
    return g_variant_get_int32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
    return g_variant_get_uint32(value);
  // Byte arrays and variants are containers too, so these two checks must come before the general
  // container case.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
    gsize size = 0;
    const auto* bytes = static_cast<const guint8*>(g_variant_get_fixed_array(value, &size, 1));
    std::string hex;
    for (gsize i = 0; i < size; ++i) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
      hex += digits;
    }
    return hex;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    json result = json_of(inner);
    g_variant_unref(inner);
    return result;
  }
  if (g_variant_is_container(value)) {
    json result = json::array();
    const gsize count = g_variant_n_children(value);
    for (gsize i = 0; i < count; ++i) {
      GVariant* child = g_variant_get_child_value(value, i);
      result.push_back(json_of(child));
      g_variant_unref(child);
    }
    return result;
  }
  return g_variant_print(value, TRUE);
}

// Synchronous, with a 5 s timeout and no expected reply type. On failure it returns null and puts
// the D-Bus error message in error_text, which is otherwise left as it was. The floating arguments
// variant is consumed by the call.
GVariant* call(const std::string& service, const char* path, const char* interface,
               const char* method, GVariant* arguments, std::string& error_text) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, service.c_str(), path, interface, method, arguments, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) {
    error_text = error->message;
    g_error_free(error);
  }
  return reply;
}

// Returns every org.kde.StatusNotifierItem property by name. If the call fails, it returns an
// empty object with the error set.
json properties_of(const std::string& service, std::string& error) {
  const ItemAddress item = address_of(service);
  GVariant* reply = call(item.name, item.path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"), error);
  json properties = json::object();
  if (!reply)
    return properties;
  // The GetAll reply is (a{sv}), so child 0 is the dictionary. The "&s" names borrow from it and
  // stay valid until it is unreleased at the end.
  GVariant* all = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, all);
  const gchar* name = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
    properties[name] = json_of(value);
    g_variant_unref(value);
  }
  g_variant_unref(all);
  g_variant_unref(reply);
  return properties;
}

// {"id", "properties", "children"} from the menu's (ia{sv}av) layout.
json layout_item(GVariant* item) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  // The '@' formats hand out new references to the properties dictionary and the child array,
  // released at the end. Each child is a variant wrapping the same (ia{sv}av) shape, hence the
  // recursion.
  g_variant_get(item, "(i@a{sv}@av)", &id, &properties, &children);
  json result = {{"id", id}, {"properties", json::object()}, {"children", json::array()}};
  GVariantIter iter;
  g_variant_iter_init(&iter, properties);
  const gchar* name = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
    result["properties"][name] = json_of(value);
    g_variant_unref(value);
  }
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    result["children"].push_back(layout_item(child));
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return result;
}

// Returns null when the item has no Menu property, including when the properties could not be
// read, and when GetLayout fails.
json layout_of(const std::string& service, std::string& error) {
  const json properties = properties_of(service, error);
  if (!properties.contains("Menu"))
    return nullptr;
  const std::string menu = properties["Menu"];
  GVariant* reply =
      call(address_of(service).name, menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
  if (!reply)
    return nullptr;
  // The GetLayout reply is (u(ia{sv}av)), a revision and then the root, so child 1 is the root.
  GVariant* root = g_variant_get_child_value(reply, 1);
  json result = layout_item(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return result;
}

// A depth-first search that checks the node before its children, so the first matching label in
// that order wins, the root included.
const json* find_label(const json& item, const std::string& label) {
  if (item.contains("properties") && item["properties"].value("label", "") == label)
    return &item;
  for (const auto& child : item["children"])
    if (const json* found = find_label(child, label))
      return found;
  return nullptr;
}

void run_command(const std::string& line) {
  std::istringstream words(line);
  std::string command;
  std::string service;
  words >> command >> service;
  std::string error;
  // Every command is answered with one object that echoes its command and service, even an unknown
  // command. Any error is added under "error".
  json answer = {{"event", command}, {"service", service}};
  if (command == "properties") {
    answer["properties"] = properties_of(service, error);
  } else if (command == "layout") {
    answer["layout"] = layout_of(service, error);
  } else if (command == "click") {
    std::string label;
    // The label is the rest of the line after the separating whitespace, so it may contain spaces.
    std::getline(words >> std::ws, label);
    const json layout = layout_of(service, error);
    const json* item = layout.is_null() ? nullptr : find_label(layout, label);
    if (!item) {
      // An error from reading the layout is kept. Only a clean read that found no such label
      // reports "no item labelled <label>".
      error = error.empty() ? "no item labelled " + label : error;
    } else {
      const std::string menu = properties_of(service, error)["Menu"];
      GVariant* reply = call(
          address_of(service).name, menu.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", (*item)["id"].get<int>(), "clicked", g_variant_new_int32(0), 0u),
          error);
      if (reply)
        g_variant_unref(reply);
      answer["id"] = (*item)["id"];
    }
  } else if (command == "activate") {
    int x = 0;
    int y = 0;
    // Missing coordinates stay 0.
    words >> x >> y;
    const ItemAddress item = address_of(service);
    GVariant* reply = call(item.name, item.path.c_str(), "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", x, y), error);
    if (reply)
      g_variant_unref(reply);
  } else {
    error = "unknown command";
  }
  if (!error.empty())
    answer["error"] = error;
  say(answer);
}

// Takes its own copy of the service, because the strings held by the watch and the subscription
// are released once those are ended here. Unknown services are ignored, so a second drop of the
// same item does nothing.
void drop(std::string service) {
  const auto found = items.find(service);
  if (found == items.end())
    return;
  g_bus_unwatch_name(found->second.name_watch);
  g_dbus_connection_signal_unsubscribe(bus, found->second.signals);
  items.erase(found);
  // The Unregistered signal and the event go out only after the item is gone from the map, so
  // RegisteredStatusNotifierItems no longer lists it.
  g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", "StatusNotifierItemUnregistered",
                                g_variant_new("(s)", service.c_str()), nullptr);
  say({{"event", "unregistered"}, {"service", service}});
}

// Each watch and subscription holds the service it is about, freed with it.
gpointer service_copy(const std::string& service) {
  return new std::string(service);
}
void free_service(gpointer service) {
  delete static_cast<std::string*>(service);
}

// A host reads the item again on each of its signals; an item whose object is gone is dropped.
void on_item_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                    GVariant* parameters, gpointer service_pointer) {
  // Copied first, because drop below can end the subscription that owns service_pointer.
  const std::string service = *static_cast<std::string*>(service_pointer);
  if (std::string(signal) == "NewStatus") {
    const gchar* status = nullptr;
    g_variant_get(parameters, "(&s)", &status);
    say({{"event", "status"}, {"service", service}, {"status", status}});
  }
  std::string error;
  // Whatever the signal, the item is read again. The read's result is unused; only a failure
  // matters, and a failure means the object or name is gone.
  properties_of(service, error);
  if (!error.empty())
    drop(service);
}

void on_watcher_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer) {
  // Both methods take a single string.
  const gchar* argument = nullptr;
  g_variant_get(parameters, "(&s)", &argument);
  // Host registration is only acknowledged. IsStatusNotifierHostRegistered reports true
  // regardless.
  if (std::string(method) == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // A path alone names an object of the caller; a name is looked for at the usual path.
  const bool by_path = argument[0] == '/';
  const std::string service = by_path ? std::string(sender) + argument : argument;
  const ItemAddress address = by_path ? ItemAddress{sender, argument} : ItemAddress{argument};
  // The caller is answered before the duplicate check, so a repeated registration also succeeds
  // but adds no watch, signal or event.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (items.contains(service))
    return;
  Item& item = items[service];
  item.address = address;
  // If the name is not on the bus when the watch starts, GIO reports it vanished straight away, so
  // the item is dropped soon after its "registered" event.
  item.name_watch = g_bus_watch_name_on_connection(
      connection, address.name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer service_pointer) {
        drop(*static_cast<std::string*>(service_pointer));
      },
      service_copy(service), free_service);
  // Subscribes to every signal of the item interface from that name at that path, with no member
  // filter. Each of them reaches on_item_signal.
  item.signals = g_dbus_connection_signal_subscribe(
      connection, address.name.c_str(), "org.kde.StatusNotifierItem", nullptr, address.path.c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_item_signal, service_copy(service), free_service);
  g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                g_variant_new("(s)", service.c_str()), nullptr);
  say({{"event", "registered"}, {"service", service}, {"sender", sender}});
}

// ProtocolVersion is 0 and a host is always said to be registered. Any other property name gets
// the list of services, in the map's sorted key order.
GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError**, gpointer) {
  const std::string property = name;
  if (property == "ProtocolVersion")
    return g_variant_new_int32(0);
  if (property == "IsStatusNotifierHostRegistered")
    return g_variant_new_boolean(TRUE);
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (const auto& [service, item] : items)
    g_variant_builder_add(&names, "s", service.c_str());
  return g_variant_builder_end(&names);
}

// Handles one line per wakeup. End of input or a read error quits the main loop, so the watcher
// exits when the test closes its standard input. A read with nothing ready returns no line and
// keeps the watch.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  if (line) {
    std::string text(line, length);
    g_free(line);
    // Trailing line endings are stripped, and blank lines are skipped.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    if (!text.empty())
      run_command(text);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::cerr << "tray_watcher: no session bus: " << error->message << std::endl;
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  // Static, because the registration keeps using the vtable for as long as the object stays
  // registered.
  static const GDBusInterfaceVTable vtable{on_watcher_call, on_watcher_property, nullptr, {}};
  // The object is in place before the name is requested, so a client that sees the name can
  // already call it.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // "ready" is printed only once the well-known name is owned. Losing the name, or never getting
  // it, ends the process with status 1.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        say({{"event", "ready"}});
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::cerr << "tray_watcher: the watcher's name is taken" << std::endl;
        std::exit(1);
      },
      nullptr, nullptr);
  // File descriptor 0 is standard input.
  GIOChannel* input = g_io_channel_unix_new(0);
  // G_IO_HUP is watched too, so a closed pipe wakes on_input, whose read then sees end of input.
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, loop);
  g_main_loop_run(loop);
  return 0;
}
