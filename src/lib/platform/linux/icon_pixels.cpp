#include "lib/platform/linux/icon_pixels.hpp"

namespace parlevo::platform::gtk {

GObjectPtr<GdkPixbuf> pixbuf_of(const menu::Icon& icon) {
  auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = adopt(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(bytes);
  return pixbuf;
}

menu::Icon icon_of(GdkPixbuf* pixbuf) {
  menu::Icon icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  icon.rgba.reserve(std::size_t{icon.width} * icon.height * 4);
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    const guint8* row = pixels + y * stride;
    for (std::uint32_t x = 0; x < icon.width; ++x) {
      const guint8* pixel = row + x * static_cast<std::uint32_t>(channels);
      icon.rgba.insert(icon.rgba.end(), pixel, pixel + 3);
      icon.rgba.push_back(channels == 4 ? pixel[3] : 0xff);
    }
  }
  return icon;
}

std::vector<std::uint8_t> argb32_of(const menu::Icon& icon) {
  std::vector<std::uint8_t> argb(icon.rgba.size());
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
  const GCharPtr owned(buffer);
  return {reinterpret_cast<const std::uint8_t*>(buffer),
          reinterpret_cast<const std::uint8_t*>(buffer) + size};
}

}  // namespace parlevo::platform::gtk
