#pragma once
// The page's calls of native commands. The page's script interface posts each call as a
// "parlevo" script message; this receives it on the main thread, makes sure that it comes from
// the main frame of a trusted page, hands it to the command bridge and returns the reply to the
// page as JSON text: {"ok": true, "value": ...}, {"ok": true, "bytes": "<Base64>"} for a result in
// raw bytes, or {"ok": false, "error": "..."}.

#include <string>

#include <webkit2/webkit2.h>

#include "lib/command_bridge.hpp"
#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/trusted_origins.hpp"

namespace parlevo::platform::gtk {

inline constexpr const char* script_message_handler_name = "parlevo";

class PageCalls {
 public:
  // `token` is the secret that the script interface sends with every call.
  PageCalls(WebKitUserContentManager* content, WebKitWebView* view, const TrustedOrigins& origins,
            std::string token, CommandBridge& bridge);
  ~PageCalls();
  PageCalls(const PageCalls&) = delete;
  PageCalls& operator=(const PageCalls&) = delete;

 private:
  static gboolean on_message(WebKitUserContentManager* content, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);

  GObjectPtr<WebKitUserContentManager> content_;
  WebKitWebView* view_;  // owned by the window, which outlives this
  const TrustedOrigins& origins_;
  std::string token_;
  CommandBridge& bridge_;
  gulong handler_id_ = 0;
};

}  // namespace parlevo::platform::gtk
