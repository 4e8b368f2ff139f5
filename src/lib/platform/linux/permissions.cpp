#include "lib/platform/linux/permissions.hpp"

#include <string>

#include "lib/log_text.hpp"
#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/shell_log.hpp"
#include "lib/platform/linux/trusted_origins.hpp"

namespace parlevo::platform::gtk {
namespace {

std::string kind_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media))
      return "screen capture";
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    return audio && video ? "microphone and camera" : audio ? "microphone" : "camera";
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
    return "geolocation";
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
    return "notifications";
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request))
    return "pointer lock";
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request))
    return "media keys";
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request))
    return "device list";
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
    return "clipboard";
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request))
    return "website data access";
  if (WEBKIT_IS_INSTALL_MISSING_MEDIA_PLUGINS_PERMISSION_REQUEST(request))
    return "media plug-in installation";
  return G_OBJECT_TYPE_NAME(request);
}

// The document that asks is the one the window shows: WebKit names no frame with a request.
std::string asking_origin(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  const auto origin = uri ? origin_of(uri) : std::nullopt;
  return origin ? *origin : no_origin_text;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  shell_log(logging::Level::info, "refused the {} permission to {}", kind_of(request),
            logging::printable(asking_origin(view)));
  webkit_permission_request_deny(request);
  return TRUE;
}

std::string origin_text(WebKitSecurityOrigin* origin) {
  const GCharPtr text(origin ? webkit_security_origin_to_string(origin) : nullptr);
  return text ? text.get() : no_origin_text;
}

gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
  shell_log(
      logging::Level::debug, "answered the {} permission query of {}: denied",
      logging::printable(webkit_permission_state_query_get_name(query)),
      logging::printable(origin_text(webkit_permission_state_query_get_security_origin(query))));
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

}  // namespace

PermissionRefusals::PermissionRefusals(WebKitWebView* view) : view_(view) {
  handler_ids_[0] =
      g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  handler_ids_[1] = g_signal_connect(view, "query-permission-state",
                                     G_CALLBACK(on_query_permission_state), nullptr);
}

PermissionRefusals::~PermissionRefusals() {
  for (const gulong id : handler_ids_)
    g_signal_handler_disconnect(view_, id);
}

}  // namespace parlevo::platform::gtk
