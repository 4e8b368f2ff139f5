/*
 * Trims WebKit's native context menu each time the view's "context-menu" signal fires. Items whose
 * stock action is not on the editing list are removed, and so is every submenu. Separators left
 * without kept items on both sides are removed too. When nothing is left, the handler returns TRUE
 * and no menu is shown. The signal connection lives exactly as long as the EditingContextMenu
 * object.
 */
#include "lib/platform/linux/context_menu.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/platform/linux/shell_log.hpp"

namespace parlevo::platform::gtk {
namespace {

// The kept actions, by the names the log gives them.
std::optional<std::string_view> kept_action_name(WebKitContextMenuAction action) {
  // Unlisted actions, custom items included, give nullopt, which makes keep_editing_items drop
  // them.
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return "paste as plain text";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return "select all";
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      return "spelling guess";
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      return "no guesses found";
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      return "ignore spelling";
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return "learn spelling";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return "copy link";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
      return "copy image";
    default:
      return std::nullopt;
  }
}

// Drops every item that is not kept, and separators that no longer separate anything.
std::vector<std::string_view> keep_editing_items(WebKitContextMenu* menu) {
  // Items are only collected during the walk and removed afterwards, so the list being walked is
  // not changed under it.
  std::vector<WebKitContextMenuItem*> dropped;
  std::vector<std::string_view> kept;
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
    if (webkit_context_menu_item_is_separator(item)) {
      // A separator before the first kept item, or right after one still pending, is dropped.
      // Otherwise it waits until a kept item shows it separates something.
      if (pending_separator || kept.empty())
        dropped.push_back(item);
      else
        pending_separator = item;
      continue;
    }
    // Any item with a submenu is dropped whatever its stock action is.
    const auto name = webkit_context_menu_item_get_submenu(item)
                          ? std::nullopt
                          : kept_action_name(webkit_context_menu_item_get_stock_action(item));
    if (!name) {
      dropped.push_back(item);
      continue;
    }
    // Trace: [Back, sep, Copy, sep, sep, Reload] drops Back and the leading sep. It keeps Copy,
    // holds the next sep, drops the second and Reload, and then drops the held sep at the end. The
    // result is [Copy].
    pending_separator = nullptr;
    kept.push_back(*name);
  }
  // A separator still pending here would end the menu, so it goes too.
  if (pending_separator)
    dropped.push_back(pending_separator);
  for (WebKitContextMenuItem* item : dropped)
    webkit_context_menu_remove(menu, item);
  return kept;
}

// Returns TRUE, showing no menu, when nothing is left in it.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  const auto kept = keep_editing_items(menu);
  if (kept.empty()) {
    shell_log(logging::Level::debug, "no context menu here");
    // TRUE tells WebKit the signal was handled, so no menu appears.
    return TRUE;
  }
  shell_log(logging::Level::debug, "the context menu offers {}", fmt::join(kept, ", "));
  // FALSE lets WebKit show the menu as trimmed above.
  return FALSE;
}

}  // namespace

EditingContextMenu::EditingContextMenu(WebKitWebView* view) : view_(view) {
  // No user data is needed because the handler works only on the menu it is given.
  handler_id_ = g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

EditingContextMenu::~EditingContextMenu() {
  // Disconnecting stops the handler from running after this object is gone.
  g_signal_handler_disconnect(view_, handler_id_);
}

}  // namespace parlevo::platform::gtk
