/*
 * Builds the shell configuration from two JSON documents. The shell document gives the identity,
 * the window properties, the selected page location and the service hosts, and the content
 * security policy is formatted from those hosts. The grant document gives the window label and
 * each module's operation names, joined as "<module>|<name>". compiled_shell_configuration parses
 * the compiled-in documents on its first call and returns that same object after.
 */
#include "lib/shell_configuration.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace parlevo {
namespace config_data {
extern const std::string_view shell_json;
extern const std::string_view grant_json;
}  // namespace config_data

// The placeholders are filled in order: the supabase host, the speech proxy host twice (https and
// wss), the site host, then any subdomain of the sign-in domain.
std::string build_content_security_policy(const ServiceHosts& hosts) {
  return fmt::format(
      "default-src 'self'; "
      "connect-src 'self' https://{} wss://{} https://{} https://{} https://*.{}; "
      "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: https:; "
      "font-src 'self' data:",
      hosts.supabase_host, hosts.stt_proxy_host, hosts.stt_proxy_host, hosts.site_host,
      hosts.sign_in_development_domain);
}

// A missing key or a value of the wrong type makes at() or the conversion throw, as does malformed
// JSON. Only devtools has a default (false).
ShellConfiguration parse_shell_configuration(std::string_view shell_json,
                                             std::string_view grant_json) {
  const auto shell = nlohmann::json::parse(shell_json);
  const auto grant = nlohmann::json::parse(grant_json);
  ShellConfiguration config;

  const auto& identity = shell.at("identity");
  config.identity = {identity.at("productName"), identity.at("version"), identity.at("identifier"),
                     identity.at("description"), identity.at("company")};

  const auto& window = shell.at("window");
  auto& w = config.window;
  w.label = window.at("label");
  // The title comes from the identity's product name, not from the window object.
  w.title = config.identity.product_name;
  w.width = window.at("width");
  w.height = window.at("height");
  w.min_width = window.at("minWidth");
  w.min_height = window.at("minHeight");
  w.resizable = window.at("resizable");
  w.maximizable = window.at("maximizable");
  w.minimizable = window.at("minimizable");
  w.closable = window.at("closable");
  w.decorations = window.at("decorations");
  w.visible = window.at("visible");
  w.focus = window.at("focus");
  w.fullscreen = window.at("fullscreen");
  w.maximized = window.at("maximized");
  w.always_on_top = window.at("alwaysOnTop");
  w.always_on_bottom = window.at("alwaysOnBottom");
  w.visible_on_all_workspaces = window.at("visibleOnAllWorkspaces");
  w.skip_taskbar = window.at("skipTaskbar");
  w.drag_drop_enabled = window.at("dragDropEnabled");
  w.incognito = window.at("incognito");
  w.zoom_hotkeys_enabled = window.at("zoomHotkeysEnabled");
  w.browser_extensions_enabled = window.at("browserExtensionsEnabled");
  w.javascript_enabled = window.at("javascriptEnabled");
  w.devtools = window.value("devtools", false);

  const auto& page = shell.at("page");
  // "selected" names another key of page, whose value is the location; for example, "selected":
  // "local" takes page["local"].
  config.page_location = page.at(page.at("selected").get<std::string>());

  const auto& services = shell.at("services");
  config.services = {services.at("siteHost"), services.at("sttProxyHost"),
                     services.at("sttProxyDefaultUrl"), services.at("supabaseHost"),
                     services.at("signInDevelopmentDomain")};
  config.content_security_policy = build_content_security_policy(config.services);

  // Modules {"fs": ["read", "write"]} give "fs|read" and "fs|write", and duplicates collapse.
  // std::less<> lets Grant::allows look up a string_view without building a string.
  std::set<std::string, std::less<>> operations;
  for (const auto& [module, names] : grant.at("modules").items())
    for (const auto& name : names)
      operations.insert(fmt::format("{}|{}", module, name.get<std::string>()));
  config.grant = Grant(grant.at("window"), std::move(operations));
  return config;
}

const ShellConfiguration& compiled_shell_configuration() {
  // A function-local static is initialised once, even when threads race. If parsing throws, the
  // next call tries again.
  static const ShellConfiguration config =
      parse_shell_configuration(config_data::shell_json, config_data::grant_json);
  return config;
}

}  // namespace parlevo
