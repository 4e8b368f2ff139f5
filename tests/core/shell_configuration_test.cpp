/*
 * Pins the compiled shell configuration: the content security policy built from the service hosts,
 * the identity and window values, and the operation grant. The policy is compared as one exact
 * string, so both the order of the directives and where each host goes are fixed.
 */
#include <gtest/gtest.h>

#include "lib/shell_configuration.hpp"

namespace parlevo {
namespace {

TEST(ContentSecurityPolicy, ListsTheSixDirectivesInOrder) {
  const ServiceHosts hosts{"app.example.com", "stt.example.com", "https://stt.example.com",
                           "proj.supabase.co", "clerk.accounts.dev"};
  EXPECT_EQ(build_content_security_policy(hosts),
            "default-src 'self'; "
            "connect-src 'self' https://proj.supabase.co wss://stt.example.com "
            "https://stt.example.com https://app.example.com https://*.clerk.accounts.dev; "
            "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: https:; "
            "font-src 'self' data:");
}

TEST(CompiledConfiguration, CarriesTheIdentityWindowAndPolicy) {
  const auto& config = compiled_shell_configuration();
  EXPECT_EQ(config.identity.product_name, "Parlevo");
  EXPECT_EQ(config.identity.version, "0.3.1");
  EXPECT_EQ(config.identity.description, "AI-powered real-time interview analysis copilot");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Parlevo");
  EXPECT_EQ(config.window.width, 1400);
  EXPECT_EQ(config.window.height, 900);
  EXPECT_EQ(config.window.min_width, 800);
  EXPECT_EQ(config.window.min_height, 600);
  EXPECT_FALSE(config.window.zoom_hotkeys_enabled);
  EXPECT_FALSE(config.window.incognito);
  // The stored policy must equal one rebuilt from the configuration's own hosts, so the two cannot
  // drift apart.
  EXPECT_EQ(config.content_security_policy, build_content_security_policy(config.services));
  // Either the local address or the site host's address passes.
  EXPECT_TRUE(config.page_location == "http://127.0.0.1:3000/" ||
              config.page_location == "https://" + config.services.site_host + "/");
}

TEST(Grant, HoldsTheNineDefaultSetsAndNothingThatChangesOrEscapesTheWindow) {
  const Grant& grant = compiled_shell_configuration().grant;
  EXPECT_EQ(grant.window_label(), "main");
  // The size is pinned, so adding or dropping any granted operation makes this fail.
  EXPECT_EQ(grant.size(), 88u);
  for (const char* allowed : {"window|inner_size", "window|title", "event|listen", "event|emit_to",
                              "app|version", "path|join", "resources|close", "tray|new",
                              "webview|webview_size", "menu|popup", "image|from_bytes"})
    EXPECT_TRUE(grant.allows(allowed)) << allowed;
  // Grant names take the form module|operation and are matched exactly: a capitalised module name
  // or an empty operation is refused.
  for (const char* refused :
       {"window|set_size", "window|close", "window|set_position", "window|set_content_protected",
        "window|hide", "log|log", "fs|read_file", "shell|execute", "Window|inner_size", "window|"})
    EXPECT_FALSE(grant.allows(refused)) << refused;
}

}  // namespace
}  // namespace parlevo
