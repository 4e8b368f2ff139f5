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

namespace {

constexpr std::string_view ends_early = "the data ends before the image does";

std::uint32_t big_endian_32(std::span<const std::uint8_t> data, std::size_t at) {
  return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
         std::uint32_t{data[at + 2]} << 8 | data[at + 3];
}

std::uint32_t little_endian_32(std::span<const std::uint8_t> data, std::size_t at) {
  return std::uint32_t{data[at + 3]} << 24 | std::uint32_t{data[at + 2]} << 16 |
         std::uint32_t{data[at + 1]} << 8 | data[at];
}

// Chunks follow the signature, each its length, type, data and checksum, up to IEND.
Status check_whole_png(std::span<const std::uint8_t> data) {
  constexpr std::size_t signature = 8;
  constexpr std::size_t chunk_frame = 12;  // length, type and checksum
  std::uint64_t at = signature;
  while (at + chunk_frame <= data.size()) {
    const std::uint64_t next = at + chunk_frame + big_endian_32(data, at);
    if (next > data.size())
      break;
    if (std::equal(data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                   data.begin() + static_cast<std::ptrdiff_t>(at + 8), "IEND"))
      return {};
    at = next;
  }
  return fail(std::string(ends_early));
}

bool is_restart_marker(std::uint8_t code) {
  return code >= 0xd0 && code <= 0xd7;
}

// Markers follow the start of image, most of them heading a segment of the length they give;
// each scan's entropy-coded data runs to the next marker that is not a restart (a 0xff byte in
// it is followed by 0x00). The end of image marker closes the file.
Status check_whole_jpeg(std::span<const std::uint8_t> data) {
  constexpr std::uint8_t end_of_image = 0xd9;
  constexpr std::uint8_t start_of_scan = 0xda;
  constexpr std::uint8_t temporary = 0x01;
  std::size_t at = 2;
  while (at < data.size()) {
    if (data[at] != 0xff)
      return {};  // no marker where one belongs: malformed, which the decoder reports
    while (at < data.size() && data[at] == 0xff)
      ++at;  // fill bytes
    if (at == data.size())
      break;
    const std::uint8_t code = data[at++];
    if (code == end_of_image)
      return {};
    if (code == temporary || is_restart_marker(code))
      continue;
    if (at + 2 > data.size())
      break;
    const std::size_t length = std::size_t{data[at]} << 8 | data[at + 1];
    if (length < 2)
      return {};
    at += length;
    if (code != start_of_scan)
      continue;
    while (at + 1 < data.size() &&
           !(data[at] == 0xff && data[at + 1] != 0x00 && !is_restart_marker(data[at + 1])))
      ++at;
    if (at + 1 >= data.size())
      break;
  }
  return fail(std::string(ends_early));
}

// A six-byte header with the number of images, then a sixteen-byte directory entry for each,
// which gives the image's size and where in the file it begins.
Status check_whole_ico(std::span<const std::uint8_t> data) {
  constexpr std::size_t header = 6;
  constexpr std::size_t entry = 16;
  if (data.size() < header)
    return fail(std::string(ends_early));
  const std::size_t count = std::size_t{data[4]} | std::size_t{data[5]} << 8;
  if (header + count * entry > data.size())
    return fail(std::string(ends_early));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = header + i * entry;
    const std::uint64_t end =
        std::uint64_t{little_endian_32(data, at + 12)} + little_endian_32(data, at + 8);
    if (end > data.size())
      return fail(std::string(ends_early));
  }
  return {};
}

}  // namespace

Status check_whole_file(ImageFormat format, std::span<const std::uint8_t> data) {
  switch (format) {
    case ImageFormat::png:
      return check_whole_png(data);
    case ImageFormat::jpeg:
      return check_whole_jpeg(data);
    case ImageFormat::ico:
      return check_whole_ico(data);
  }
  return {};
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
