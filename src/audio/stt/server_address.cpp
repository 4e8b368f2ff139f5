/*
 * Parses a URL with Boost.URL into what a client needs to connect: whether TLS is used, the host
 * and port to resolve, the Host value and the request target. Each check returns early with a
 * message, so a returned address has a scheme of the requested family, a non-empty host and a
 * target starting with a slash.
 */
#include "audio/stt/server_address.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "audio/stt/header_values.hpp"

namespace parlevo::audio {
namespace urls = boost::urls;

namespace {

struct Schemes {
  urls::scheme plain;
  urls::scheme secure;
};

Schemes schemes_of(UrlFamily family) {
  return family == UrlFamily::websocket ? Schemes{urls::scheme::ws, urls::scheme::wss}
                                        : Schemes{urls::scheme::http, urls::scheme::https};
}

bool is_valid_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Unsigned parsing refuses a sign and the end check refuses trailing text: "443" passes, while
  // "0", "65536" and "80x" fail.
  return error == std::errc{} && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

}  // namespace

Expected<ServerAddress> parse_server_address(std::string_view url, UrlFamily family) {
  const auto parsed = urls::parse_uri(url);
  if (!parsed)
    return fail(fmt::format("invalid URL: {}", parsed.error().message()));
  const urls::url_view& view = *parsed;

  const Schemes schemes = schemes_of(family);
  if (view.scheme_id() != schemes.plain && view.scheme_id() != schemes.secure)
    return fail(fmt::format("unsupported URL scheme \"{}\"", std::string_view(view.scheme())));

  const auto host_type = view.host_type();
  // Only a registered name or an IPv4 or IPv6 literal is taken; any other host type fails here.
  if (host_type != urls::host_type::name && host_type != urls::host_type::ipv4 &&
      host_type != urls::host_type::ipv6)
    return fail("URL without a host");

  ServerAddress address;
  address.tls = view.scheme_id() == schemes.secure;
  address.host = view.host_address();
  // Escapes in a host name decode to any byte; a host that could not be a name is refused
  // before it reaches the resolver or the TLS layer.
  if (address.host.empty() || !is_valid_header_value(address.host) ||
      std::find(address.host.begin(), address.host.end(), ' ') != address.host.end())
    return fail("URL with an invalid host");

  address.authority = std::string(view.encoded_host());
  const std::string_view port = view.port();
  // A URL ending in a bare colon has a port that is empty; it gets the scheme's default, 443 with
  // TLS and 80 without, and the Host value then stays without a port.
  if (view.has_port() && !port.empty()) {
    if (!is_valid_port(port))
      return fail(fmt::format("URL with an invalid port \"{}\"", port));
    address.port = std::string(port);
    address.authority += fmt::format(":{}", port);
  } else {
    address.port = address.tls ? "443" : "80";
  }

  address.target = std::string(view.encoded_target());
  // A URL with no path gives an empty target, which becomes "/"; a target of only a query, "?a=1",
  // becomes "/?a=1".
  if (address.target.empty() || address.target.front() != '/')
    address.target = "/" + address.target;
  return address;
}

}  // namespace parlevo::audio
