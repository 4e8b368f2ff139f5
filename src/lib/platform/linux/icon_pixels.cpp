/*
 * Converts the page's straight-RGBA icons between GdkPixbuf and the byte layouts that D-Bus
 * consumers take. pixbuf_of builds a pixbuf over a copy of the pixels, png_of encodes through it,
 * icon_of reads one back, and argb32_of reorders the bytes directly.
 */
#include "lib/platform/linux/icon_pixels.hpp"

#include "lib/platform/linux/pixbuf_rgba.hpp"

namespace parlevo::platform::gtk {

GObjectPtr<GdkPixbuf> pixbuf_of(const menu::Icon& icon) {
  // g_bytes_new copies the pixels, so the pixbuf does not depend on `icon` living on. The pixbuf
  // keeps its own reference to the bytes.
  const GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
}

menu::Icon icon_of(GdkPixbuf* pixbuf) {
  return menu::Icon{static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)),
                    static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf)),
                    desktop::rgba_of(pixbuf)};
}

std::vector<std::uint8_t> argb32_of(const menu::Icon& icon) {
  std::vector<std::uint8_t> argb(icon.rgba.size());
  // Each 4-byte pixel RGBA (10,20,30,255) becomes ARGB (255,10,20,30); a trailing partial pixel
  // stays zero.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  return argb;
}

std::vector<std::uint8_t> png_of(const menu::Icon& icon) {
  const auto pixbuf = pixbuf_of(icon);
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!pixbuf || !gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr))
    return {};
  // Frees GLib's buffer once the bytes are copied out.
  const GCharPtr owned(buffer);
  return {reinterpret_cast<const std::uint8_t*>(buffer),
          reinterpret_cast<const std::uint8_t*>(buffer) + size};
}

}  // namespace parlevo::platform::gtk
