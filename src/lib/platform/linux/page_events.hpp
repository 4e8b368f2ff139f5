#pragma once
// Hands events to the page. post_event() is called on any thread and returns at once; the
// delivery runs on the main thread and passes the event to the script interface's fixed
// delivery hook as string arguments, never as script text.

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "lib/event_hub.hpp"
#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/trusted_origins.hpp"

namespace parlevo::platform::gtk {

class PageEvents final : public PageEventChannel {
 public:
  // Main thread. `window_label` names the one window whose page receives events.
  PageEvents(WebKitWebView* view, std::string window_label, const TrustedOrigins& origins);

  void post_event(std::string window_label, std::string message, std::string payload_json) override;

 private:
  std::shared_ptr<WeakObject<WebKitWebView>> view_;
  std::string window_label_;
  std::shared_ptr<const TrustedOrigins> origins_;
};

}  // namespace parlevo::platform::gtk
