/*
 * Reduces URIs to browser-style origin strings and compares them with the two trusted origins, the
 * page location's and the shell protocol's. origin_parts parses and normalises a URI once.
 * origin_of writes those parts as text; the constructor stores that text for the page, and trusts
 * and is_page compare against it. injection_pattern parses a stored origin again to drop its port.
 */
#include "lib/platform/linux/trusted_origins.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace parlevo::platform::gtk {
namespace {

struct OriginParts {
  std::string scheme;
  std::string host;  // an IPv6 address in brackets
  std::string port;  // empty for the scheme's default

  std::string text() const {
    return port.empty() ? fmt::format("{}://{}", scheme, host)
                        : fmt::format("{}://{}:{}", scheme, host, port);
  }
};

std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// For any other scheme the empty result matches no non-empty port, so such a port stays in the
// origin.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return "80";
  if (scheme == "https" || scheme == "wss")
    return "443";
  return {};
}

std::optional<OriginParts> origin_parts(std::string_view uri) {
  const auto parsed = boost::urls::parse_uri(uri);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
    return std::nullopt;
  // After an authority the path is empty or starts with "/"; Boost.URL 1.81 lets
  // "http://host:3000.evil.example/" through with a path of ".evil.example/".
  if (const auto path = parsed->encoded_path(); !path.empty() && !path.starts_with('/'))
    return std::nullopt;
  OriginParts parts{lower(parsed->scheme()), lower(parsed->encoded_host()), {}};
  if (parsed->has_port() && parsed->port() != default_port(parts.scheme))
    parts.port = parsed->port();
  return parts;
}

// WebKit's patterns cannot name a port: the pattern covers the host on every port.
std::string injection_pattern(std::string_view uri) {
  const auto parts = origin_parts(uri);
  return fmt::format("{}://{}/*", parts->scheme, parts->host);
}

}  // namespace

std::optional<std::string> origin_of(std::string_view uri) {
  const auto parts = origin_parts(uri);
  if (!parts)
    return std::nullopt;
  return parts->text();
}

TrustedOrigins::TrustedOrigins(std::string_view page_location)
    : shell_origin_(fmt::format("{}://{}", shell_scheme, shell_host)) {
  auto origin = origin_of(page_location);
  if (!origin)
    throw std::invalid_argument(fmt::format("the page location {} has no origin", page_location));
  page_origin_ = std::move(*origin);
}

bool TrustedOrigins::trusts(std::string_view document_uri) const {
  const auto origin = origin_of(document_uri);
  // The comparison is on the exact string, so scheme, host and any non-default port must all
  // match; a URI without an origin, such as about:blank, is refused.
  return origin && (*origin == page_origin_ || *origin == shell_origin_);
}

bool TrustedOrigins::is_page(std::string_view uri) const {
  // A URI without an origin gives nullopt, which never equals the stored page origin.
  return origin_of(uri) == page_origin_;
}

std::vector<std::string> TrustedOrigins::injection_patterns() const {
  return {injection_pattern(page_origin_), injection_pattern(shell_origin_)};
}

}  // namespace parlevo::platform::gtk
