#pragma once
// Which documents may use the page's script interface: those whose origin is the page
// location's or the shell's own protocol's. Everything else (the window navigated elsewhere, a
// frame from another site) is refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlevo::platform::gtk {

// The shell's own application protocol, which serves the built-in pages.
inline constexpr std::string_view shell_scheme = "parlevo";
inline constexpr std::string_view shell_host = "shell";

// How the logs name a document whose origin is opaque or unknown.
inline constexpr const char* no_origin_text = "a document without origin";

// The origin of an absolute URI as a browser writes it: scheme "://" host, then ":" port unless
// it is the scheme's default. Scheme and host are lower case. Null for a URI without a host
// (about:blank, data:, a relative reference), whose origin is opaque.
std::optional<std::string> origin_of(std::string_view uri);

class TrustedOrigins {
 public:
  // The page location must be an absolute URI with a host.
  explicit TrustedOrigins(std::string_view page_location);

  bool trusts(std::string_view document_uri) const;
  // Whether the URI has the page location's origin (the shell's own origin is not the page's).
  bool is_page(std::string_view uri) const;

  const std::string& page_origin() const { return page_origin_; }
  const std::string& shell_origin() const { return shell_origin_; }

  // WebKit URL patterns (scheme://host/path with "*") for the script interface's injection
  // list. They cannot name a port, so the script interface checks the origin once more itself.
  std::vector<std::string> injection_patterns() const;

 private:
  std::string page_origin_;
  std::string shell_origin_;
};

}  // namespace parlevo::platform::gtk
