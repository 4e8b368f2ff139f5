#pragma once
// What WebKitGTK needs from the process environment before GTK starts.

namespace parlevo::platform::gtk {

void prepare_webkit_environment();

}  // namespace parlevo::platform::gtk
