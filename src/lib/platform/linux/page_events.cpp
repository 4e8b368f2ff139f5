#include "lib/platform/linux/page_events.hpp"

#include <string_view>

#include "lib/log_text.hpp"
#include "lib/platform/linux/main_thread.hpp"
#include "lib/platform/linux/shell_log.hpp"

namespace parlevo::platform::gtk {
namespace {

// Runs in the page's main frame with the arguments `message`, `payloadJson`, `pageOrigin` and
// `shellOrigin`. The origin test guards the moment between a navigation and the listeners being
// forgotten: a document of any other origin never sees the event. It uses operators only, which
// a page's script cannot redefine.
constexpr std::string_view delivery_function = R"js(
if (location.origin !== pageOrigin && location.origin !== shellOrigin) return false;
window.__parlevoDeliver(message, payloadJson);
return true;
)js";

void delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* raw_error = nullptr;
  const auto value = adopt(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(view), result, &raw_error));
  const GErrorPtr error(raw_error);
  if (error)
    shell_log(logging::Level::debug, "an event did not reach the page: {}",
              logging::printable(error->message));
}

}  // namespace

PageEvents::PageEvents(WebKitWebView* view, std::string window_label, const TrustedOrigins& origins)
    : view_(std::make_shared<WeakObject<WebKitWebView>>(view)),
      window_label_(std::move(window_label)),
      origins_(std::make_shared<const TrustedOrigins>(origins)) {}

void PageEvents::post_event(std::string window_label, std::string message,
                            std::string payload_json) {
  if (window_label != window_label_)
    return;
  run_on_main_thread([weak_view = view_, origins = origins_, message = std::move(message),
                      payload_json = std::move(payload_json)] {
    const auto view = weak_view->lock();
    if (!view)
      return;
    const char* document = webkit_web_view_get_uri(view.get());
    if (!document || !origins->trusts(document))
      return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "message", "s", message.c_str());
    g_variant_dict_insert(&arguments, "payloadJson", "s", payload_json.c_str());
    g_variant_dict_insert(&arguments, "pageOrigin", "s", origins->page_origin().c_str());
    g_variant_dict_insert(&arguments, "shellOrigin", "s", origins->shell_origin().c_str());
    webkit_web_view_call_async_javascript_function(
        view.get(), delivery_function.data(), static_cast<gssize>(delivery_function.size()),
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, delivered, nullptr);
  });
}

}  // namespace parlevo::platform::gtk
