#pragma once
// The shell configuration compiled into the program from config/: identity, the main window,
// the page location, the content security policy and the page's grant of built-in operations.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace parlevo {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string company;
};

struct WindowProperties {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_enabled = true;
  bool devtools = false;  // the web inspector (development builds)
};

// Hosts of the outside services, fixed by the build.
struct ServiceHosts {
  std::string site_host;
  std::string stt_proxy_host;
  std::string stt_proxy_default_url;
  std::string supabase_host;
  std::string sign_in_development_domain;
};

// The built-in shell operations that the page in one window may call, as "<module>|<operation>".
class Grant {
 public:
  Grant() = default;
  Grant(std::string window_label, std::set<std::string, std::less<>> operations)
      : window_label_(std::move(window_label)), operations_(std::move(operations)) {}

  bool allows(std::string_view operation) const { return operations_.contains(operation); }
  const std::string& window_label() const { return window_label_; }
  std::size_t size() const { return operations_.size(); }
  const std::set<std::string, std::less<>>& operations() const { return operations_; }

 private:
  std::string window_label_;
  std::set<std::string, std::less<>> operations_;
};

struct ShellConfiguration {
  Identity identity;
  WindowProperties window;
  std::string page_location;
  ServiceHosts services;
  std::string content_security_policy;
  Grant grant;
};

// The policy's six directives, in order, from the service hosts.
std::string build_content_security_policy(const ServiceHosts& hosts);

// Reads a configuration from its JSON documents (used for the compiled-in one and by tests).
ShellConfiguration parse_shell_configuration(std::string_view shell_json,
                                             std::string_view grant_json);

// The configuration compiled into this program.
const ShellConfiguration& compiled_shell_configuration();

}  // namespace parlevo
