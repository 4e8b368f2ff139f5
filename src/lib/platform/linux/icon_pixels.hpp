#pragma once
// The page's RGBA icons in the forms that GTK and the desktop's D-Bus services take.

#include <cstdint>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "lib/menu/menu_tree.hpp"
#include "lib/platform/linux/glib_ptr.hpp"

namespace parlevo::platform::gtk {

// A pixbuf with its own copy of the pixels.
GObjectPtr<GdkPixbuf> pixbuf_of(const menu::Icon& icon);

// The pixbuf's pixels as straight RGBA, opaque where it has no alpha channel.
menu::Icon icon_of(GdkPixbuf* pixbuf);

// ARGB, 32 bits a pixel in network byte order: the StatusNotifierItem's IconPixmap.
std::vector<std::uint8_t> argb32_of(const menu::Icon& icon);

// The icon as a PNG file's bytes (a menu exported over D-Bus carries icons so); empty when it
// cannot be written.
std::vector<std::uint8_t> png_of(const menu::Icon& icon);

}  // namespace parlevo::platform::gtk
