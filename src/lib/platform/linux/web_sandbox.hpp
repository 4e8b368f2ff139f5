#pragma once
// WebKit's sandbox for the page's web process: bubblewrap puts the process into namespaces of
// its own, with a read-only view of the system and none of the user's files, and
// xdg-dbus-proxy filters what it may say on the session bus. The page is remote content, so a
// hole in it must not reach the user's files. WebKitGTK 4.1 leaves the sandbox off unless asked.

#include <string>

#include <webkit2/webkit2.h>

#include "lib/expected.hpp"

namespace parlevo::platform::gtk {

// Whether bubblewrap can make the namespaces the sandbox needs here; a container without user
// namespaces cannot, and WebKit would then fail to start any web process at all.
Status web_sandbox_can_run();

// Turns the sandbox on for every web process of `context` when it can run, before any web
// process starts; otherwise logs at Warn why the page runs without it.
void enable_web_sandbox(WebKitWebContext* context);

}  // namespace parlevo::platform::gtk
