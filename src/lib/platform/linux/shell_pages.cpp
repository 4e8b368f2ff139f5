#include "lib/platform/linux/shell_pages.hpp"

#include <memory>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "lib/log_text.hpp"
#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/shell_log.hpp"
#include "lib/platform/linux/shell_resources.hpp"
#include "lib/platform/linux/trusted_origins.hpp"

namespace parlevo::platform::gtk {
namespace {

struct PageServer {
  std::string content_security_policy;
};

const char* content_type_of(std::string_view path) {
  if (path.ends_with(".html"))
    return "text/html; charset=utf-8";
  if (path.ends_with(".svg"))
    return "image/svg+xml";
  if (path.ends_with(".css"))
    return "text/css; charset=utf-8";
  return "application/octet-stream";
}

void finish_not_found(WebKitURISchemeRequest* request, std::string_view uri) {
  const GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The shell has no page %.*s",
                                    static_cast<int>(uri.size()), uri.data()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto& server = *static_cast<const PageServer*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view path = webkit_uri_scheme_request_get_path(request);

  // The pages live below "pages/" in the compiled-in files; nothing else is served.
  GBytesPtr page;
  if (origin_of(uri) == fmt::format("{}://{}", shell_scheme, shell_host) && path.starts_with('/') &&
      path.find("..") == std::string_view::npos)
    page = shell_resource(fmt::format("pages{}", path));
  if (!page) {
    shell_log(logging::Level::warn, "the shell has no page {}", logging::printable(uri));
    return finish_not_found(request, uri);
  }

  const auto size = static_cast<gint64>(g_bytes_get_size(page.get()));
  const auto stream = adopt(g_memory_input_stream_new_from_bytes(page.get()));
  const auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), SOUP_STATUS_OK, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type_of(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              server.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void serve_shell_pages(WebKitWebContext* context, std::string content_security_policy) {
  const std::string scheme(shell_scheme);
  auto server = std::make_unique<PageServer>(PageServer{std::move(content_security_policy)});
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), serve_page, server.release(),
      [](gpointer data) { std::unique_ptr<PageServer>{static_cast<PageServer*>(data)}; });

  // Secure, so that the pages count as a secure context; local, so that web pages can neither
  // link to the shell's pages nor load them in a frame.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
}

}  // namespace parlevo::platform::gtk
