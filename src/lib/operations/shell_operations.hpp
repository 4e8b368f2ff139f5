#pragma once
// The one place that dispatches a built-in shell operation "<module>|<operation>" to its module.
// The bridge checks the page's grant first; this finds the module, runs the operation on the
// calling (main) thread and turns its result into the reply; an operation's deferred work goes
// to the background runner and its reply follows when it is done. It also owns the page's resource
// table, and tells the modules when the window shows a new document.
//
// Modules that need nothing of the window are installed at start-up (app, path, resources,
// event); the window shell installs the ones that read or drive the window (image, window,
// webview, menu, tray) and removes them before the window goes. How to write a module:
// lib/operations/shell_module.hpp.

#include <functional>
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
  // Runs `work` away from the main thread, then `done` back on the main thread.
  using Background = std::function<void(std::function<void()> work, std::function<void()> done)>;

  // `app` is how modules emit events to the page.
  explicit ShellOperations(AppHandle app) : app_(std::move(app)) {}
  ~ShellOperations();
  ShellOperations(const ShellOperations&) = delete;
  ShellOperations& operator=(const ShellOperations&) = delete;

  // Where deferred work runs from now on. Without a runner (or with an empty one) it runs at
  // once on the calling thread.
  void set_background(Background background) { background_ = std::move(background); }

  // Keeps the module until it is removed; a module of the same name is replaced.
  void install(std::shared_ptr<ShellModule> module);
  void remove(std::string_view module_name);

  // Main thread. An operation that no module serves answers "Command {} is not available in
  // this version". `reply` is called once, at once or, for deferred work, on the main thread
  // once the work is done.
  void call(std::string_view name, const CallArguments& arguments, ReplyHandler reply);
  // The same, with deferred work done at once on the calling thread.
  CommandReply call(std::string_view name, const CallArguments& arguments);

  // The window shows a new document (a navigation or a reload): the old page's resources are
  // released and every module forgets what belonged to it.
  void new_document();

  ResourceTable& resources() { return resources_; }
  const AppHandle& app() const { return app_; }
  // Every "<module>|<operation>" served, in order.
  std::vector<std::string> operation_names() const;

 private:
  // What a call answered, or its deferred work.
  OperationResult run(std::string_view name, const CallArguments& arguments);
  static CommandReply reply_of(OperationResult result);

  // The page whose calls are answered: a new document makes a new one, and a deferred answer
  // for an old page is not given to the new page's table.
  struct Page {};

  AppHandle app_;
  Background background_;
  std::shared_ptr<Page> page_ = std::make_shared<Page>();
  ResourceTable resources_;
  std::map<std::string, std::shared_ptr<ShellModule>, std::less<>> modules_;
};

}  // namespace parlevo
