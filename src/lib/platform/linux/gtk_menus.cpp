/*
 * Builds GTK menu widgets from the page's menu tree and runs one window's menu bar and pop-up
 * menu. fill_menu_shell empties a shell and appends one widget per node through make_item, which
 * recurses into submenus and ties each item's "activate" signal to a heap PickedItem.
 * GtkWindowMenus keeps each tree beside the widgets drawn from it, so redraw, scheduled by
 * refresh, can rebuild them after the tree changes. popup anchors the menu at a given view point
 * or at the pointer, passing GTK the current input event or a synthesized button press. perform
 * turns predefined actions into web view editing commands or the about dialog.
 */
#include "lib/platform/linux/gtk_menus.hpp"

#include <fmt/format.h>

#include <memory>

#include "lib/platform/linux/icon_pixels.hpp"

namespace parlevo::platform::gtk {
namespace {

// What an item's "activate" signal needs: the item, weakly (the page may drop it while its
// widget still stands), and whom to tell.
struct PickedItem {
  std::weak_ptr<menu::MenuNode> item;
  const MenuItemPicked* picked;
};

// If the node has been dropped by the time the item fires, lock yields null and nothing is called.
void on_item_activated(GtkMenuItem*, gpointer data) {
  const auto& target = *static_cast<PickedItem*>(data);
  if (const auto item = target.item.lock())
    (*target.picked)(*item);
}

void add_accelerator(GtkWidget* widget, const menu::Accelerator& accelerator,
                     GtkAccelGroup* group) {
  // An unknown key name gives GDK_KEY_VoidSymbol, or zero for an empty one; the item then simply
  // has no shortcut.
  const guint key = gdk_keyval_from_name(accelerator.key.c_str());
  if (key == GDK_KEY_VoidSymbol || key == 0)
    return;
  // Each flag adds its mask, with alt as GDK_MOD1_MASK: control and shift give GDK_CONTROL_MASK |
  // GDK_SHIFT_MASK.
  int modifiers = 0;
  if (accelerator.control)
    modifiers |= GDK_CONTROL_MASK;
  if (accelerator.shift)
    modifiers |= GDK_SHIFT_MASK;
  if (accelerator.alt)
    modifiers |= GDK_MOD1_MASK;
  if (accelerator.super)
    modifiers |= GDK_SUPER_MASK;
  // GTK_ACCEL_VISIBLE lets the item's accel label display the shortcut.
  gtk_widget_add_accelerator(widget, "activate", group, key,
                             static_cast<GdkModifierType>(modifiers), GTK_ACCEL_VISIBLE);
}

// An item with an icon before its text. The label shows the item's accelerator like any other.
GtkWidget* make_icon_item(const menu::MenuNode& node, const std::string& label) {
  // Built by hand as a plain item holding a box: the optional image, then a label that fills the
  // rest.
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  if (node.icon()) {
    // The image takes its own reference to the pixbuf, so the local owner may release it at the
    // end of this block.
    const auto pixbuf = pixbuf_of(*node.icon());
    gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(pixbuf.get()));
  }
  GtkWidget* text = gtk_accel_label_new(label.c_str());
  gtk_label_set_use_underline(GTK_LABEL(text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(text), 0.0F);
  // Ties the label to the item, so it shows whatever accelerator is later added to the item.
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(text), item);
  gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

GtkWidget* make_item(const std::shared_ptr<menu::MenuNode>& node, const MenuItemPicked& picked,
                     GtkAccelGroup* accelerators) {
  using menu::ItemKind;
  // Separators get no label, sensitivity, accelerator or handler.
  if (node->is_separator())
    return gtk_separator_menu_item_new();

  const std::string label = menu::mnemonic_label(node->text());
  GtkWidget* item = nullptr;
  switch (node->kind()) {
    case ItemKind::check:
      item = gtk_check_menu_item_new_with_mnemonic(label.c_str());
      // Before the signal is connected: setting the state activates the item.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked());
      break;
    case ItemKind::icon:
      item = make_icon_item(*node, label);
      break;
    default:
      item = gtk_menu_item_new_with_mnemonic(label.c_str());
      break;
  }
  // Disabled items are still built and shown, only insensitive.
  gtk_widget_set_sensitive(item, node->enabled());

  // Submenu items take no accelerator and no activate handler of their own; their children are
  // filled recursively with the same callback and group, so every nested shortcut lands in one
  // group.
  if (node->kind() == ItemKind::submenu) {
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
    fill_menu_shell(GTK_MENU_SHELL(submenu), *node, picked, accelerators);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    return item;
  }
  if (node->accelerator())
    add_accelerator(item, *node->accelerator(), accelerators);
  // The destroy notify deletes the PickedItem when the handler goes, as when fill_menu_shell
  // destroys the widget, so each rebuild frees the previous ones.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_item_activated), new PickedItem{node, &picked},
      [](gpointer data, GClosure*) { delete static_cast<PickedItem*>(data); }, GConnectFlags{});
  return item;
}

// The web view's name of an editing action, or null.
const char* editing_command(menu::PredefinedAction action) {
  using menu::PredefinedAction;
  // Only the six editing actions map to commands; about and any other action give null, which
  // sends perform to its other branches.
  switch (action) {
    case PredefinedAction::undo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case PredefinedAction::redo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case PredefinedAction::cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case PredefinedAction::copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case PredefinedAction::paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case PredefinedAction::select_all:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

using GdkEventPtr = std::unique_ptr<GdkEvent, decltype(&gdk_event_free)>;

// Null when the display has no default seat or the seat has no pointer.
GdkDevice* seat_pointer(GdkWindow* surface) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// GTK takes the pointer for an open menu through the device of the input event that opened it,
// and complains when there is none. A menu that the page opens outside any click gets a button
// press of no button at the point where it opens, on the seat's pointer; none where the display
// has no pointer at all.
GdkEventPtr stand_in_trigger(GdkWindow* surface, int x, int y) {
  GdkDevice* pointer = seat_pointer(surface);
  if (!pointer)
    return {nullptr, &gdk_event_free};
  GdkEventPtr event(gdk_event_new(GDK_BUTTON_PRESS), &gdk_event_free);
  // gdk_event_free drops the event's reference to its window, hence this extra one.
  event->button.window = GDK_WINDOW(g_object_ref(surface));  // the event's own reference
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  // The point is in the window's coordinates, as popup computes them.
  event->button.x = x;
  event->button.y = y;
  gdk_event_set_device(event.get(), pointer);
  return event;
}

}  // namespace

void fill_menu_shell(GtkMenuShell* shell, const menu::MenuNode& menu, const MenuItemPicked& picked,
                     GtkAccelGroup* accelerators) {
  // Destroying the old children first makes a repeated fill replace the items rather than add to
  // them.
  gtk_container_foreach(
      GTK_CONTAINER(shell), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); }, nullptr);
  for (const auto& node : menu.items())
    gtk_menu_shell_append(shell, make_item(node, picked, accelerators));
  // New widgets start hidden.
  gtk_widget_show_all(GTK_WIDGET(shell));
}

GtkWindowMenus::GtkWindowMenus(const ShellConfiguration& config, GtkWindow* window, GtkBox* layout,
                               WebKitWebView* view, MenuItemPicked picked)
    : config_(config),
      window_(window),
      layout_(layout),
      view_(view),
      picked_(std::move(picked)),
      accelerators_(adopt(gtk_accel_group_new())) {
  // Attached to the window, the group's shortcuts work while no menu is open.
  gtk_window_add_accel_group(window_, accelerators_.get());
}

GtkWindowMenus::~GtkWindowMenus() {
  if (popup_)
    gtk_widget_destroy(popup_);
  if (menu_bar_)
    gtk_widget_destroy(menu_bar_);
  gtk_window_remove_accel_group(window_, accelerators_.get());
}

Status GtkWindowMenus::check_window(std::string_view window_label) const {
  // The only window known is the configured one; any other label fails.
  if (window_label != config_.window.label)
    return fail(fmt::format("there is no window `{}`", window_label));
  return {};
}

Status GtkWindowMenus::set_window_menu(std::string_view window_label,
                                       std::shared_ptr<menu::MenuNode> menu) {
  if (auto status = check_window(window_label); !status)
    return status;
  // The tree is stored before drawing so that redraw can rebuild from it; a null menu removes the
  // bar.
  menu_bar_menu_ = std::move(menu);
  if (!menu_bar_menu_) {
    if (menu_bar_)
      gtk_widget_destroy(menu_bar_);
    menu_bar_ = nullptr;
    return {};
  }
  if (!menu_bar_) {
    menu_bar_ = gtk_menu_bar_new();
    // Packed, then moved to index zero, so the bar sits above the web view packed at the end.
    gtk_box_pack_start(layout_, menu_bar_, FALSE, FALSE, 0);
    gtk_box_reorder_child(layout_, menu_bar_, 0);
  }
  fill_menu_shell(GTK_MENU_SHELL(menu_bar_), *menu_bar_menu_, picked_, accelerators_.get());
  return {};
}

Status GtkWindowMenus::popup(std::string_view window_label, std::shared_ptr<menu::MenuNode> menu,
                             std::optional<ViewPoint> at) {
  if (auto status = check_window(window_label); !status)
    return status;
  // One pop-up at a time: a new one destroys the previous.
  if (popup_)
    gtk_widget_destroy(popup_);
  popup_menu_ = std::move(menu);
  popup_ = gtk_menu_new();
  // Attached to the web view, the menu takes its screen and goes away with it.
  gtk_menu_attach_to_widget(GTK_MENU(popup_), GTK_WIDGET(view_), nullptr);
  gtk_menu_set_accel_group(GTK_MENU(popup_), accelerators_.get());
  fill_menu_shell(GTK_MENU_SHELL(popup_), *popup_menu_, picked_, accelerators_.get());
  // A closed pop-up menu is dropped once its picked item, which GTK activates after closing
  // the menu, has run.
  g_signal_connect(popup_, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer self) {
                     static_cast<GtkWindowMenus*>(self)->popup_menu_.reset();
                     static_cast<GtkWindowMenus*>(self)->refresh();
                   }),
                   this);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!surface)
    return fail("the window is not shown");
  // A copy of the event being handled, or null when the call comes outside one; the pointer frees
  // it.
  GdkEventPtr trigger(gtk_get_current_event(), &gdk_event_free);
  // A right-click with no point given opens at the pointer; every other case goes through an
  // explicit rectangle below.
  if (trigger && !at) {
    gtk_menu_popup_at_pointer(GTK_MENU(popup_), trigger.get());
    return {};
  }
  int x = 0;
  int y = 0;
  // The view point is truncated to whole pixels and moved into window coordinates: with a 24-pixel
  // menu bar above the view, (10.7, 5) becomes (10, 29).
  if (at) {
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), GTK_WIDGET(window_),
                                     static_cast<int>(at->x), static_cast<int>(at->y), &x, &y);
  } else if (GdkDevice* pointer = seat_pointer(surface)) {
    // The page's call comes outside any input event, which GTK would place the menu by: the
    // pointer's position over the window stands in for it.
    gdk_window_get_device_position(surface, pointer, &x, &y, nullptr);
  }
  // With a point given, a current event is still kept as the trigger.
  if (!trigger)
    trigger = stand_in_trigger(surface, x, y);
  // A one-pixel rectangle whose top-left the menu's top-left corner is anchored to.
  const GdkRectangle point{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(popup_), surface, &point, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger.get());
  return {};
}

void GtkWindowMenus::clear() {
  (void)set_window_menu(config_.window.label, nullptr);
  if (popup_)
    gtk_widget_destroy(popup_);
  popup_ = nullptr;
  popup_menu_.reset();
}

void GtkWindowMenus::perform(std::string_view window_label, menu::PredefinedAction action) {
  // A call for an unknown window is dropped without a status.
  if (!check_window(window_label))
    return;
  if (const auto command = editing_command(action)) {
    webkit_web_view_execute_editing_command(view_, command);
  } else if (action == menu::PredefinedAction::about) {
    show_about_box();
  }
}

void GtkWindowMenus::show_about_box() {
  const Identity& identity = config_.identity;
  gtk_show_about_dialog(window_, "program-name", identity.product_name.c_str(), "version",
                        identity.version.c_str(), "comments", identity.description.c_str(), "logo",
                        gtk_window_get_icon(window_), nullptr);
}

void GtkWindowMenus::refresh() {
  // Drawing waits for redraw_ instead of running here; the deactivate handler calls this while its
  // menu is still closing.
  redraw_.schedule();
}

void GtkWindowMenus::redraw() {
  if (menu_bar_ && menu_bar_menu_)
    fill_menu_shell(GTK_MENU_SHELL(menu_bar_), *menu_bar_menu_, picked_, accelerators_.get());
  // A pop-up whose tree was dropped on closing is destroyed here rather than rebuilt.
  if (popup_ && !popup_menu_) {
    gtk_widget_destroy(popup_);
    popup_ = nullptr;
  } else if (popup_) {
    fill_menu_shell(GTK_MENU_SHELL(popup_), *popup_menu_, picked_, accelerators_.get());
  }
}

}  // namespace parlevo::platform::gtk
