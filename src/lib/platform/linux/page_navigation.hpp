#pragma once
// Keeps the window on its page:
//  - when the page location cannot be loaded (no network, server down) it shows the shell's
//    unreachable page, whose "Try again" goes back to the page location;
//  - every new document starts without the previous document's event listeners and resources;
//  - the window never navigates to a local file;
//  - when the page's web process ends unexpectedly the page is loaded anew.

#include <string>

#include <webkit2/webkit2.h>

#include "lib/operations/shell_operations.hpp"
#include "lib/platform/linux/trusted_origins.hpp"

namespace parlevo::platform::gtk {

class PageNavigation {
 public:
  PageNavigation(WebKitWebView* view, std::string page_location, const TrustedOrigins& origins,
                 ShellOperations& operations);
  ~PageNavigation();
  PageNavigation(const PageNavigation&) = delete;
  PageNavigation& operator=(const PageNavigation&) = delete;

  void open_page();

 private:
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* failing_uri,
                                 GError* error, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer self);

  WebKitWebView* view_;  // owned by the window, which outlives this
  std::string page_location_;
  const TrustedOrigins& origins_;
  ShellOperations& operations_;
  gulong handler_ids_[4] = {};
};

}  // namespace parlevo::platform::gtk
