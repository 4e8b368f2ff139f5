#include "lib/platform/linux/pixbuf_rgba.hpp"

#include <algorithm>
#include <cstddef>

#include "lib/platform/linux/glib_ptr.hpp"

namespace parlevo::platform::desktop {

std::vector<std::uint8_t> rgba_of(GdkPixbuf* pixbuf) {
  // A copy with an alpha channel (full where the pixbuf has none) has RGBA rows already.
  const gtk::GObjectPtr<GdkPixbuf> with_alpha(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  const auto width = static_cast<std::size_t>(gdk_pixbuf_get_width(with_alpha.get()));
  const auto height = static_cast<std::size_t>(gdk_pixbuf_get_height(with_alpha.get()));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(with_alpha.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
  std::vector<std::uint8_t> rgba(width * height * 4);
  for (std::size_t row = 0; row < height; ++row)
    std::copy_n(pixels + row * stride, width * 4, rgba.data() + row * width * 4);
  return rgba;
}

}  // namespace parlevo::platform::desktop
