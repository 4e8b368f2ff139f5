#pragma once
// Every permission that the page's web view asks for is refused here, on purpose, and logged
// with the asking document's origin: the microphone and the camera (the program captures audio
// itself, through the native commands, and shows no video), geolocation, notifications, pointer
// lock, media keys (encrypted media), the device list, the clipboard and any kind still to
// come. The page is a sign-in and interview view that needs none of them, and a refusal that
// our own code makes does not change when WebKit's defaults do. Queries of a permission's
// state are answered "denied" to match.

#include <webkit2/webkit2.h>

namespace parlevo::platform::gtk {

class PermissionRefusals {
 public:
  explicit PermissionRefusals(WebKitWebView* view);
  ~PermissionRefusals();
  PermissionRefusals(const PermissionRefusals&) = delete;
  PermissionRefusals& operator=(const PermissionRefusals&) = delete;

 private:
  WebKitWebView* view_;  // owned by the window, which outlives this
  gulong handler_ids_[2] = {};
};

}  // namespace parlevo::platform::gtk
