#pragma once
// A pixbuf's pixels in the form that images and icons keep them.

#include <cstdint>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace parlevo::platform::desktop {

// The pixbuf's pixels as tightly packed, straight RGBA rows; opaque where it has no alpha
// channel.
std::vector<std::uint8_t> rgba_of(GdkPixbuf* pixbuf);

}  // namespace parlevo::platform::desktop
