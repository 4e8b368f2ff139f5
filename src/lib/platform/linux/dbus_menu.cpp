/*
 * Serves a menu::MenuNode tree on D-Bus under the com.canonical.dbusmenu interface, so that a tray
 * host can draw the menu and report clicks. number_items flattens the tree depth-first into
 * entries_. Id 0 is the root, and each entry holds a weak link to its node plus its children's
 * ids. GetLayout, GetGroupProperties and GetProperty answer from entries_, and Event and
 * EventGroup turn "clicked" into the picked_ callback. set_menu and refresh defer publish through
 * publish_. publish renumbers, raises the revision and emits LayoutUpdated so the host fetches the
 * layout again. Registration happens in export_at and ends in the destructor.
 */
#include "lib/platform/linux/dbus_menu.hpp"

#include <cstring>

#include <fmt/format.h>

#include "lib/platform/linux/icon_pixels.hpp"

namespace parlevo::platform::gtk {
namespace {

constexpr const char* interface_name = "com.canonical.dbusmenu";

constexpr const char* interface_xml = R"xml(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// The interface description holds a single interface, so interfaces[0] is it.
GDBusInterfaceInfo* interface_info() {
  // Parsed once; the description is constant and lives as long as the process.
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
  // No parse error is collected; the XML is a constant in this file.
  return node->interfaces[0];
}

// Whether the host asked for `name`: an empty list asks for every property.
bool wanted_property(GVariant* wanted, const char* name) {
  // The names are borrowed from `wanted` with "&s", so nothing is freed per name.
  if (!wanted || g_variant_n_children(wanted) == 0)
    return true;
  GVariantIter iter;
  g_variant_iter_init(&iter, wanted);
  const gchar* candidate = nullptr;
  while (g_variant_iter_next(&iter, "&s", &candidate))
    if (std::strcmp(candidate, name) == 0)
      return true;
  return false;
}

// Builds the "shortcut" property, a list of key combinations, here always one. Modifiers come in a
// fixed order, then the key. Control and Shift with key "S" give [["Control", "Shift", "S"]].
GVariant* shortcut_of(const menu::Accelerator& accelerator) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  if (accelerator.control)
    g_variant_builder_add(&keys, "s", "Control");
  if (accelerator.alt)
    g_variant_builder_add(&keys, "s", "Alt");
  if (accelerator.shift)
    g_variant_builder_add(&keys, "s", "Shift");
  if (accelerator.super)
    g_variant_builder_add(&keys, "s", "Super");
  g_variant_builder_add(&keys, "s", accelerator.key.c_str());
  GVariantBuilder shortcut;
  g_variant_builder_init(&shortcut, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&shortcut, g_variant_builder_end(&keys));
  return g_variant_builder_end(&shortcut);
}

// Every argument error goes back to the caller as InvalidArgs carrying the given text.
void method_error(GDBusMethodInvocation* invocation, const std::string& text) {
  g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                text.c_str());
}

}  // namespace

// The connection is retained for as long as the menu lives. number_items sets up the root entry so
// that the host's first GetLayout finds id 0.
DBusMenu::DBusMenu(GDBusConnection* connection, std::string object_path, MenuItemPicked picked)
    : connection_(retain(connection)),
      object_path_(std::move(object_path)),
      picked_(std::move(picked)) {
  number_items();
}

// The object's address is the registration's user data, so it is created on the heap here and
// handed back by unique_ptr. The object must not move while it is registered.
Expected<std::unique_ptr<DBusMenu>> DBusMenu::export_at(GDBusConnection* connection,
                                                        std::string object_path,
                                                        MenuItemPicked picked) {
  std::unique_ptr<DBusMenu> exported(
      new DBusMenu(connection, std::move(object_path), std::move(picked)));
  // No set_property handler is given: every property of the interface is read-only.
  static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
  GError* raw_error = nullptr;
  exported->registration_ = g_dbus_connection_register_object(
      connection, exported->object_path_.c_str(), interface_info(), &vtable, exported.get(),
      nullptr, &raw_error);
  const GErrorPtr error(raw_error);
  if (exported->registration_ == 0)
    return fail(fmt::format("the menu cannot be put on D-Bus: {}", error->message));
  return exported;
}

DBusMenu::~DBusMenu() {
  // Unregistering stops D-Bus calls from reaching the object after it is destroyed.
  g_dbus_connection_unregister_object(connection_.get(), registration_);
}

void DBusMenu::set_menu(std::shared_ptr<menu::MenuNode> menu) {
  menu_ = std::move(menu);
  refresh();
}

void DBusMenu::refresh() {
  // Nothing is sent now. The host hears of the change once publish_ runs publish.
  publish_.schedule();
}

void DBusMenu::publish() {
  // Ids are reassigned from the current tree before the new revision is announced. The host reads
  // them again on its next GetLayout.
  number_items();
  ++revision_;
  // Parent 0 tells the host that the whole menu, from the root down, may have changed.
  g_dbus_connection_emit_signal(connection_.get(), nullptr, object_path_.c_str(), interface_name,
                                "LayoutUpdated", g_variant_new("(ui)", revision_, 0), nullptr);
}

void DBusMenu::number_items() {
  // Resets to the root entry alone. With no menu set, the host sees an empty root.
  entries_.assign(1, Entry{});
  if (menu_)
    number_below(*menu_, 0);
}

// Ids are handed out in depth-first preorder. Items A (a submenu holding A1) and B get A = 1, A1 =
// 2, B = 3, and entry 0 lists children [1, 3].
void DBusMenu::number_below(const menu::MenuNode& menu, int id) {
  for (const auto& item : menu.items()) {
    const int item_id = static_cast<int>(entries_.size());
    entries_.push_back(Entry{item, {}});
    entries_[static_cast<std::size_t>(id)].children.push_back(item_id);
    if (item->holds_items())
      number_below(*item, item_id);
  }
}

// Builds the a{sv} of one entry, limited to the names in `wanted`. It returns a floating variant
// that the caller consumes.
GVariant* DBusMenu::properties_of(int id, GVariant* wanted) const {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  const auto add = [&](const char* name, GVariant* value) {
    if (wanted_property(wanted, name)) {
      g_variant_builder_add(&properties, "{sv}", name, value);
    } else {
      // Values not asked for are still floating. Sinking and then unreffing them frees them
      // instead of leaking them.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  const Entry& entry = entries_[static_cast<std::size_t>(id)];
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&properties);
  }
  const auto node = entry.node.lock();
  // The node can be gone between a menu change and the next publish. Its old id then reports an
  // invisible item instead of failing.
  if (!node) {
    add("visible", g_variant_new_boolean(FALSE));
    return g_variant_builder_end(&properties);
  }
  using menu::ItemKind;
  if (node->is_separator()) {
    add("type", g_variant_new_string("separator"));
    return g_variant_builder_end(&properties);
  }
  // mnemonic_label converts the item's text into the label form sent to the host.
  add("label", g_variant_new_string(menu::mnemonic_label(node->text()).c_str()));
  add("enabled", g_variant_new_boolean(node->enabled()));
  add("visible", g_variant_new_boolean(TRUE));
  if (node->kind() == ItemKind::check) {
    add("toggle-type", g_variant_new_string("checkmark"));
    add("toggle-state", g_variant_new_int32(node->checked() ? 1 : 0));
  }
  if (node->kind() == ItemKind::submenu)
    add("children-display", g_variant_new_string("submenu"));
  // Icons go as PNG bytes in "icon-data". An icon that gives no PNG data is simply left out.
  if (node->kind() == ItemKind::icon && node->icon()) {
    const auto png = png_of(*node->icon());
    if (!png.empty())
      add("icon-data", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, png.data(), png.size(), 1));
  }
  // Submenus get no "shortcut" even when they carry an accelerator.
  if (node->accelerator() && node->kind() != ItemKind::submenu)
    add("shortcut", shortcut_of(*node->accelerator()));
  return g_variant_builder_end(&properties);
}

// depth 0 lists no children, and a negative depth means no limit. A depth of 1 gives the item with
// its direct children, each of them with an empty child list.
GVariant* DBusMenu::layout_of(int id, int depth, GVariant* wanted) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const int child : entries_[static_cast<std::size_t>(id)].children)
      g_variant_builder_add(&children, "v", layout_of(child, depth > 0 ? depth - 1 : -1, wanted));
  return g_variant_new("(i@a{sv}av)", id, properties_of(id, wanted), &children);
}

void DBusMenu::pick(int id) {
  // Id 0 is the menu itself, which is no item to pick.
  if (id <= 0 || static_cast<std::size_t>(id) >= entries_.size())
    return;
  if (const auto node = entries_[static_cast<std::size_t>(id)].node.lock())
    picked_(*node);
}

void DBusMenu::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* method_name, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer self_pointer) {
  auto& self = *static_cast<DBusMenu*>(self_pointer);
  const std::string_view method(method_name);
  // Ids are checked against the current numbering only; id 0, the root, counts as known.
  const auto known = [&](int id) {
    return id >= 0 && static_cast<std::size_t>(id) < self.entries_.size();
  };

  if (method == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* wanted = nullptr;
    // "@as" hands out a new reference to the name list, which owned_wanted releases.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &wanted);
    const GVariantPtr owned_wanted(wanted);
    if (!known(parent))
      return method_error(invocation, fmt::format("no menu item {}", parent));
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", self.revision_, self.layout_of(parent, depth, wanted)));
  } else if (method == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* wanted = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &wanted);
    const GVariantPtr owned_ids(ids);
    const GVariantPtr owned_wanted(wanted);
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    const auto* numbers =
        static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    // Unknown ids are skipped rather than reported, so the reply can hold fewer entries than were
    // asked for.
    for (gsize i = 0; i < count; ++i)
      if (known(numbers[i]))
        g_variant_builder_add(&result, "(i@a{sv})", numbers[i],
                              self.properties_of(numbers[i], wanted));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
  } else if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    if (!known(id))
      return method_error(invocation, fmt::format("no menu item {}", id));
    // With no name filter every property is built. Sinking makes the floating result owned, so the
    // lookup can read it and release it.
    const GVariantPtr properties(g_variant_ref_sink(self.properties_of(id, nullptr)));
    const GVariantPtr value(g_variant_lookup_value(properties.get(), name, nullptr));
    // A property the item does not have, such as "toggle-state" on a plain item, is an error to
    // the caller.
    if (!value)
      return method_error(invocation, fmt::format("menu item {} has no property {}", id, name));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
  } else if (method == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    // The event's data and timestamp are not read. The event name is borrowed from `parameters`.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!known(id))
      return method_error(invocation, fmt::format("no menu item {}", id));
    // Answer first: what the pick sets off may take the main loop for a while.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Events other than "clicked", such as hover or open events, are acknowledged but do nothing.
    if (std::strcmp(event, "clicked") == 0)
      self.pick(id);
  } else if (method == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<int> clicked;
    gint32 id = 0;
    const gchar* event = nullptr;
    // Unknown ids go back to the host in the error list. Clicks on known ids are collected and
    // picked only after the reply is sent.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (!known(id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (std::strcmp(event, "clicked") == 0) {
        clicked.push_back(id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (const int picked : clicked)
      self.pick(picked);
  } else if (method == "AboutToShow") {
    // FALSE: the host never needs to fetch again before showing, because changes are announced
    // through LayoutUpdated.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (method == "AboutToShowGroup") {
    // Answers with no ids needing updates and no id errors, whatever ids were sent.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@ai@ai)", g_variant_new("ai", nullptr), g_variant_new("ai", nullptr)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method_name);
  }
}

GVariant* DBusMenu::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property_name, GError** error, gpointer) {
  const std::string_view name(property_name);
  // The properties of the menu object itself are fixed. Version 3 is the protocol version
  // announced to the host.
  if (name == "Version")
    return g_variant_new_uint32(3);
  if (name == "TextDirection")
    return g_variant_new_string("ltr");
  if (name == "Status")
    return g_variant_new_string("normal");
  // The theme path is empty because icons travel as pixel data in icon-data, not as theme names.
  if (name == "IconThemePath")
    return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property_name);
  return nullptr;
}

}  // namespace parlevo::platform::gtk
