#include "lib/platform/linux/pixbuf_decoder.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include "lib/platform/linux/glib_ptr.hpp"
#include "lib/platform/linux/pixbuf_rgba.hpp"

namespace parlevo::platform::desktop {
namespace {

using gtk::GErrorPtr;
using LoaderPtr = gtk::GObjectPtr<GdkPixbufLoader>;

// Set when the loader learns the image's size; a size beyond the limits stops the decoding.
struct SizeCheck {
  std::optional<std::string> refusal;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto& check = *static_cast<SizeCheck*>(data);
  const Status size = Image::check_size(static_cast<std::uint64_t>(std::max(width, 0)),
                                        static_cast<std::uint64_t>(std::max(height, 0)));
  if (!size) {
    check.refusal = size.error();
    // A size of nothing makes the format's loader stop before it allocates any pixels; the
    // refusal is reported instead of the loader's error.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

// Which rows of the picture the loader has written. A loader whose pixel data stops early
// (a compressed stream that ends before the last row, in a file that is otherwise whole) still
// hands out its picture; the picture is cleared when the loader makes it, so that rows it never
// writes hold no stale memory, and it is taken only when every row was written.
class RowCoverage {
 public:
  void prepared(GdkPixbuf* pixbuf) {
    gdk_pixbuf_fill(pixbuf, 0);
    written_.assign(static_cast<std::size_t>(gdk_pixbuf_get_height(pixbuf)), false);
  }

  void updated(int first_row, int rows) {
    const auto begin = static_cast<std::size_t>(std::max(first_row, 0));
    const auto end = std::min(written_.size(), begin + static_cast<std::size_t>(std::max(rows, 0)));
    for (std::size_t row = begin; row < end; ++row)
      written_[row] = true;
  }

  std::size_t rows() const { return written_.size(); }
  std::size_t written() const {
    return static_cast<std::size_t>(std::count(written_.begin(), written_.end(), true));
  }

 private:
  std::vector<bool> written_;
};

void on_area_prepared(GdkPixbufLoader* loader, gpointer data) {
  static_cast<RowCoverage*>(data)->prepared(gdk_pixbuf_loader_get_pixbuf(loader));
}

void on_area_updated(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer data) {
  static_cast<RowCoverage*>(data)->updated(y, height);
}

}  // namespace

Expected<Image> PixbufDecoder::decode(std::span<const std::uint8_t> data) const {
  const auto format = sniff_image_format(data);
  if (!format)
    return fail(format.error());
  const std::string format_text(format_name(*format));
  if (Status whole = check_whole_file(*format, data); !whole)
    return fail(fmt::format("the {} image cannot be decoded: {}", format_text, whole.error()));

  GError* raw_error = nullptr;
  const LoaderPtr loader(gdk_pixbuf_loader_new_with_type(format_text.c_str(), &raw_error));
  if (!loader) {
    const GErrorPtr error(raw_error);
    return fail(fmt::format("this system cannot decode {} images: {}", format_text,
                            error ? error->message : "no loader"));
  }
  SizeCheck check;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
  RowCoverage coverage;
  g_signal_connect(loader.get(), "area-prepared", G_CALLBACK(on_area_prepared), &coverage);
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_area_updated), &coverage);

  const bool written = gdk_pixbuf_loader_write(loader.get(), data.data(), data.size(), &raw_error);
  // Closing ends the decoding whatever happened; its error is the one to report when writing
  // went well (a truncated file shows only here).
  GError* close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &close_error : nullptr);
  const GErrorPtr error(written ? close_error : raw_error);
  if (check.refusal)
    return fail(*check.refusal);
  if (!written || !closed)
    return fail(fmt::format("the {} image cannot be decoded: {}", format_text,
                            error ? error->message : "corrupt data"));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!pixbuf)
    return fail(fmt::format("the {} image cannot be decoded: it holds no picture", format_text));
  if (coverage.written() < coverage.rows())
    return fail(
        fmt::format("the {} image cannot be decoded: its pixel data covers only {} of its "
                    "{} rows",
                    format_text, coverage.written(), coverage.rows()));
  const auto width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  const auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  return Image::from_rgba(rgba_of(pixbuf), width, height);
}

}  // namespace parlevo::platform::desktop
