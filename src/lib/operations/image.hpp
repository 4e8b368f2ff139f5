#pragma once
// An image that the page holds: width, height and its pixels as RGBA, 8 bits a channel, rows
// top to bottom without padding. Decoding of image files is the platform's (ImageDecoder).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/expected.hpp"
#include "lib/operations/call_arguments.hpp"
#include "lib/operations/resource_table.hpp"

namespace parlevo {

class Image final : public Resource {
 public:
  static constexpr std::string_view kind_name = "image";
  // Neither side may exceed this, and the pixels may not exceed max_pixels: an image of the
  // page's own making is small (an icon), and the limit keeps a made-up size from taking all
  // memory.
  static constexpr std::uint32_t max_side = 16384;
  static constexpr std::uint64_t max_pixels = 64ull * 1024 * 1024;

  // Fails, with a text for the page, unless the sizes are within the limits and `rgba` holds
  // exactly width × height × 4 bytes.
  static Expected<Image> from_rgba(Bytes rgba, std::uint32_t width, std::uint32_t height);
  // Whether an image of this size may be made; the failure text says why not.
  static Status check_size(std::uint64_t width, std::uint64_t height);

  std::string_view kind() const override { return kind_name; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const Bytes& rgba() const { return rgba_; }

 private:
  Image(Bytes rgba, std::uint32_t width, std::uint32_t height)
      : rgba_(std::move(rgba)), width_(width), height_(height) {}

  Bytes rgba_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// The image file formats that the page may hand in.
enum class ImageFormat { png, jpeg, ico };

// The format by the file's first bytes (its signature), or a failure text.
Expected<ImageFormat> sniff_image_format(std::span<const std::uint8_t> data);
std::string_view format_name(ImageFormat format);

// Whether the file runs to the end its own structure names: a PNG's IEND chunk, a JPEG's end of
// image marker, the end of every image an ICO's directory lists. Decoders hand out a picture
// from a file cut short without complaint, with the part they never read left blank, so a
// file that ends early is refused before it is decoded. Other malformations are the decoder's.
Status check_whole_file(ImageFormat format, std::span<const std::uint8_t> data);

class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  // A PNG, JPEG or ICO file's content as an image; a failure text for anything else, for
  // corrupt or truncated data, and for an image beyond Image's limits.
  virtual Expected<Image> decode(std::span<const std::uint8_t> data) const = 0;
};

}  // namespace parlevo
