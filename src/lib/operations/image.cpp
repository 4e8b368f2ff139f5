#include "lib/operations/image.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace parlevo {

Status Image::check_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0)
    return fail(fmt::format("an image of {} × {} pixels has no pixels", width, height));
  if (width > max_side || height > max_side || width * height > max_pixels)
    return fail(
        fmt::format("an image of {} × {} pixels is too large (at most {} pixels a side "
                    "and {} pixels in all)",
                    width, height, max_side, max_pixels));
  return {};
}

Expected<Image> Image::from_rgba(Bytes rgba, std::uint32_t width, std::uint32_t height) {
  if (Status size = check_size(width, height); !size)
    return fail(size.error());
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (rgba.size() != expected)
    return fail(
        fmt::format("{} bytes of RGBA pixels do not make an image of {} × {} pixels, "
                    "which needs {} bytes",
                    rgba.size(), width, height, expected));
  return Image(std::move(rgba), width, height);
}

Expected<ImageFormat> sniff_image_format(std::span<const std::uint8_t> data) {
  const auto starts_with = [data](std::initializer_list<std::uint8_t> signature) {
    return data.size() >= signature.size() &&
           std::equal(signature.begin(), signature.end(), data.begin());
  };
  if (starts_with({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}))
    return ImageFormat::png;
  if (starts_with({0xff, 0xd8, 0xff}))
    return ImageFormat::jpeg;
  if (starts_with({0x00, 0x00, 0x01, 0x00}))
    return ImageFormat::ico;
  if (data.empty())
    return fail("the data is empty");
  return fail("the data is not a PNG, JPEG or ICO image");
}

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return "png";
    case ImageFormat::jpeg:
      return "jpeg";
    case ImageFormat::ico:
      return "ico";
  }
  return "";
}

}  // namespace parlevo
