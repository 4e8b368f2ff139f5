#pragma once
// The web view's context menu as an application's: only editing and clipboard actions (cut,
// copy, paste, select all, spelling suggestions in editable fields, copy link and copy image)
// are kept; nothing that navigates, reloads, opens a window, downloads or inspects. When none
// is left there is no menu at all. A page that shows its own menu (it prevents the contextmenu
// event) never reaches this: WebKit then asks for no native menu.

#include <webkit2/webkit2.h>

namespace parlevo::platform::gtk {

class EditingContextMenu {
 public:
  explicit EditingContextMenu(WebKitWebView* view);
  ~EditingContextMenu();
  EditingContextMenu(const EditingContextMenu&) = delete;
  EditingContextMenu& operator=(const EditingContextMenu&) = delete;

 private:
  WebKitWebView* view_;  // owned by the window, which outlives this
  gulong handler_id_ = 0;
};

}  // namespace parlevo::platform::gtk
