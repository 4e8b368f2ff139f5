#pragma once
// The shell's own pages, served through its application protocol (parlevo://shell/<page>) from
// the compiled-in files, each with the content security policy as its response header.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace parlevo::platform::gtk {

// Shown when the page location cannot be loaded. Its "Try again" button navigates to the
// retry address, which the shell answers by loading the page location again.
inline constexpr std::string_view unreachable_page_uri = "parlevo://shell/unreachable.html";
inline constexpr std::string_view retry_uri_path = "/retry";

// Registers the protocol on the web context. Only pages of that protocol, or the shell itself,
// may open its addresses.
void serve_shell_pages(WebKitWebContext* context, std::string content_security_policy);

}  // namespace parlevo::platform::gtk
