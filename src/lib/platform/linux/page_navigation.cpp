/*
 * Watches four signals of one web view to keep it on its page. A failed load of the page swaps in
 * the unreachable page, and that page's retry navigation is caught in the policy decision and
 * turned back into open_page(). Each committed load tells the operations about a new document, and
 * a web process that ends unexpectedly reopens the page. Local-file navigations are ignored. The
 * handler ids are kept so that the destructor can disconnect all four; the view must outlive this
 * object.
 */
#include "lib/platform/linux/page_navigation.hpp"

#include <boost/url/parse.hpp>

#include "lib/log_text.hpp"
#include "lib/platform/linux/shell_log.hpp"
#include "lib/platform/linux/shell_pages.hpp"

namespace parlevo::platform::gtk {
namespace {

// A navigation that a newer one replaced, or that a policy decision stopped: not a failure.
bool is_interruption(const GError* error) {
  // Returning FALSE for these keeps a superseded or policy-stopped load from replacing the page
  // with the unreachable page.
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

bool is_retry(std::string_view uri, const TrustedOrigins& origins) {
  const auto parsed = boost::urls::parse_uri(uri);
  // Only the path is compared, so a query or fragment on the retry address still counts. A URI
  // that does not parse is never a retry.
  return parsed && origin_of(uri) == origins.shell_origin() &&
         parsed->encoded_path() == retry_uri_path;
}

bool is_local_file(std::string_view uri) {
  const auto parsed = boost::urls::parse_uri(uri);
  // A URI that does not parse is not treated as a local file and is left to WebKit.
  return parsed && parsed->scheme_id() == boost::urls::scheme::file;
}

}  // namespace

PageNavigation::PageNavigation(WebKitWebView* view, std::string page_location,
                               const TrustedOrigins& origins, ShellOperations& operations)
    : view_(view),
      page_location_(std::move(page_location)),
      origins_(origins),
      operations_(operations) {
  // The destructor disconnects by these ids. Without that, the view could call back into a
  // destroyed object.
  handler_ids_[0] = g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  handler_ids_[1] = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  handler_ids_[2] = g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  handler_ids_[3] =
      g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

PageNavigation::~PageNavigation() {
  for (const gulong id : handler_ids_)
    g_signal_handler_disconnect(view_, id);
}

void PageNavigation::open_page() {
  shell_log(logging::Level::info, "opening the page {}", page_location_);
  webkit_web_view_load_uri(view_, page_location_.c_str());
}

gboolean PageNavigation::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri,
                                        GError* error, gpointer self) {
  const auto& navigation = *static_cast<PageNavigation*>(self);
  // Failures outside the page's origin, and interruptions, keep WebKit's own error handling.
  if (is_interruption(error) || !navigation.origins_.is_page(failing_uri))
    return FALSE;  // the web view's own handling
  shell_log(logging::Level::error, "the page {} could not be loaded: {}",
            logging::printable(failing_uri), logging::printable(error->message));
  // Returning TRUE suppresses WebKit's error page. The unreachable page's "Try again" then arrives
  // in on_decide_policy as the retry URI.
  webkit_web_view_load_uri(view, unreachable_page_uri.data());
  return TRUE;
}

void PageNavigation::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // Committed is the one load event at which the new document replaces the old, so new_document()
  // runs once per document.
  if (event != WEBKIT_LOAD_COMMITTED)
    return;
  auto& navigation = *static_cast<PageNavigation*>(self);
  navigation.operations_.new_document();
  const gchar* shown = webkit_web_view_get_uri(view);
  shell_log(logging::Level::debug, "the window shows {}", logging::printable(shown ? shown : ""));
}

gboolean PageNavigation::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
  // Only navigation actions are checked. New-window and response decisions keep WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto& navigation = *static_cast<PageNavigation*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string_view uri =
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));

  if (is_retry(uri, navigation.origins_)) {
    // The retry address itself is never loaded; the page location is loaded in its place.
    webkit_policy_decision_ignore(decision);
    navigation.open_page();
    return TRUE;
  }
  if (is_local_file(uri)) {
    shell_log(logging::Level::warn, "refused to show the local file {}", logging::printable(uri));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void PageNavigation::on_web_process_terminated(WebKitWebView*,
                                               WebKitWebProcessTerminationReason reason,
                                               gpointer self) {
  // A termination requested through the API is deliberate and is not followed by a reload.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
    return;
  shell_log(logging::Level::error, "the page's web process ended ({}); loading the page anew",
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  static_cast<PageNavigation*>(self)->open_page();
}

}  // namespace parlevo::platform::gtk
