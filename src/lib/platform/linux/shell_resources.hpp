#pragma once
// The files compiled into the program (shell.gresource.xml): the page's script interface, the
// shell's own pages and the window icon.

#include <string_view>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "lib/platform/linux/gobject_ptr.hpp"

namespace parlevo::platform::gtk {

// A compiled-in file by its path below the bundle's root ("bridge.js", "pages/..."), or null
// when there is none.
GBytesPtr shell_resource(std::string_view path);

std::string_view as_text(GBytes* bytes);

// The 32 x 32 RGBA window icon.
GObjectPtr<GdkPixbuf> window_icon();

}  // namespace parlevo::platform::gtk
