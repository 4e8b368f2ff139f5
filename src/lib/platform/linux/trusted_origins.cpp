#include "lib/platform/linux/trusted_origins.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace parlevo::platform::gtk {
namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return "80";
  if (scheme == "https" || scheme == "wss")
    return "443";
  return {};
}

}  // namespace

std::optional<std::string> origin_of(std::string_view uri) {
  const auto parsed = boost::urls::parse_absolute_uri(uri);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
    return std::nullopt;
  const std::string scheme = lower(parsed->scheme());
  std::string origin = fmt::format("{}://{}", scheme, lower(parsed->encoded_host()));
  if (parsed->has_port() && !parsed->port().empty() && parsed->port() != default_port(scheme))
    origin += fmt::format(":{}", parsed->port());
  return origin;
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
  return origin && (*origin == page_origin_ || *origin == shell_origin_);
}

std::vector<std::string> TrustedOrigins::injection_patterns() const {
  return {"http://127.0.0.1/*", shell_origin_ + "/*"};
}

}  // namespace parlevo::platform::gtk
