#pragma once
// The one place that dispatches a built-in shell operation "<module>|<operation>" to its module.
// The bridge checks the page's grant first; this finds the module, runs the operation on the
// calling (main) thread and turns its result into the reply. It also owns the page's resource
// table, and tells the modules when the window shows a new document.
//
// Modules that need nothing of the window are installed at start-up (app, path, resources,
// event); the window shell installs the ones that read or drive the window (image, window,
// webview, menu, tray) and removes them before the window goes. How to write a module:
// lib/operations/shell_module.hpp.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"
#include "lib/command_reply.hpp"
#include "lib/operations/shell_module.hpp"

namespace parlevo {

class ShellOperations {
 public:
  // `app` is how modules emit events to the page.
  explicit ShellOperations(AppHandle app) : app_(std::move(app)) {}

  // Keeps the module until it is removed; a module of the same name is replaced.
  void install(std::shared_ptr<ShellModule> module);
  void remove(std::string_view module_name);

  // Main thread. An operation that no module serves answers "Command {} is not available in
  // this version".
  CommandReply call(std::string_view name, const CallArguments& arguments);

  // The window shows a new document (a navigation or a reload): the old page's resources are
  // released and every module forgets what belonged to it.
  void new_document();

  ResourceTable& resources() { return resources_; }
  const AppHandle& app() const { return app_; }
  // Every "<module>|<operation>" served, in order.
  std::vector<std::string> operation_names() const;

 private:
  AppHandle app_;
  ResourceTable resources_;
  std::map<std::string, std::shared_ptr<ShellModule>, std::less<>> modules_;
};

}  // namespace parlevo
