// Which documents get the page's script interface: the origin of a document's address, and the
// trust decision the shell makes on every call and event.

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "lib/platform/linux/trusted_origins.hpp"

namespace parlevo::platform::gtk {
namespace {

struct OriginCase {
  const char* uri;
  std::optional<std::string> origin;

  friend void PrintTo(const OriginCase& c, std::ostream* out) { *out << '"' << c.uri << '"'; }
};

class OriginOf : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginOf, IsSchemeHostAndNonDefaultPort) {
  EXPECT_EQ(origin_of(GetParam().uri), GetParam().origin) << GetParam().uri;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, OriginOf,
    ::testing::Values(OriginCase{"http://127.0.0.1:3000/", "http://127.0.0.1:3000"},
                      OriginCase{"http://127.0.0.1:3000/a/b?c=d#e", "http://127.0.0.1:3000"},
                      OriginCase{"HTTP://LocalHost:3000/", "http://localhost:3000"},
                      OriginCase{"https://app.parlevo.example:443/", "https://app.parlevo.example"},
                      OriginCase{"http://app.parlevo.example:80/", "http://app.parlevo.example"},
                      OriginCase{"https://app.parlevo.example:8443/",
                                 "https://app.parlevo.example:8443"},
                      OriginCase{"http://user:secret@127.0.0.1:3000/", "http://127.0.0.1:3000"},
                      OriginCase{"http://[::1]:3000/", "http://[::1]:3000"},
                      OriginCase{"parlevo://shell/unreachable.html", "parlevo://shell"},
                      // Opaque origins: no document of these may ever be trusted.
                      OriginCase{"about:blank", std::nullopt},
                      OriginCase{"data:text/html,<p>x</p>", std::nullopt},
                      OriginCase{"file:///etc/passwd", std::nullopt},
                      OriginCase{"/relative/path", std::nullopt}, OriginCase{"", std::nullopt},
                      OriginCase{"http://127.0.0.1:3000.evil.example/", std::nullopt}));

struct TrustCase {
  const char* page_location;
  const char* document;
  bool trusted;

  friend void PrintTo(const TrustCase& c, std::ostream* out) {
    *out << '"' << c.document << "\" under " << c.page_location;
  }
};

class Trust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(Trust, OnlyThePageOriginAndTheShellProtocol) {
  const TrustedOrigins origins(GetParam().page_location);
  EXPECT_EQ(origins.trusts(GetParam().document), GetParam().trusted) << GetParam().document;
}

constexpr const char* development = "http://127.0.0.1:3000/";
constexpr const char* production = "https://app.parlevo.example/";

INSTANTIATE_TEST_SUITE_P(
    Documents, Trust,
    ::testing::Values(TrustCase{development, "http://127.0.0.1:3000/", true},
                      TrustCase{development, "http://127.0.0.1:3000/deep/page?x=1", true},
                      TrustCase{development, "http://127.0.0.1:3000/#/interviews/7", true},
                      TrustCase{development, "parlevo://shell/unreachable.html", true},
                      TrustCase{development, "http://127.0.0.1:3001/", false},
                      TrustCase{development, "https://127.0.0.1:3000/", false},
                      TrustCase{development, "http://localhost:3000/", false},
                      TrustCase{development, "http://127.0.0.1:3000@evil.example/", false},
                      TrustCase{development, "parlevo://elsewhere/unreachable.html", false},
                      TrustCase{development, "about:blank", false},
                      TrustCase{development, "", false},
                      TrustCase{production, "https://app.parlevo.example/sign-in", true},
                      TrustCase{production, "https://APP.parlevo.example:443/", true},
                      TrustCase{production, "http://app.parlevo.example/", false},
                      TrustCase{production, "https://evil.app.parlevo.example/", false},
                      TrustCase{production, "https://app.parlevo.example.evil.example/", false}));

// Downloads and load failures are the page's business only: the shell's own pages are trusted
// with the script interface, but they are not the page.
TEST(TrustedOrigins, OnlyThePageLocationsOriginIsThePage) {
  const TrustedOrigins origins(development);
  for (const auto* uri : {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/deep/page?x=1"})
    EXPECT_TRUE(origins.is_page(uri)) << uri;
  for (const auto* uri : {"parlevo://shell/unreachable.html", "http://127.0.0.1:3001/",
                          "https://127.0.0.1:3000/", "about:blank", ""})
    EXPECT_FALSE(origins.is_page(uri)) << uri;
}

TEST(TrustedOrigins, RefusesAPageLocationWithoutOrigin) {
  EXPECT_THROW(TrustedOrigins("about:blank"), std::invalid_argument);
}

// WebKit's injection patterns cannot hold a port; the host-wide pattern is narrowed again by
// the script interface's own origin check.
TEST(TrustedOrigins, InjectionPatternsNameSchemeAndHost) {
  EXPECT_EQ(TrustedOrigins(development).injection_patterns(),
            (std::vector<std::string>{"http://127.0.0.1/*", "parlevo://shell/*"}));
  EXPECT_EQ(TrustedOrigins(production).injection_patterns(),
            (std::vector<std::string>{"https://app.parlevo.example/*", "parlevo://shell/*"}));
}

}  // namespace
}  // namespace parlevo::platform::gtk
