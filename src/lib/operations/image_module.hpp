#pragma once
// The "image" module: images made from PNG, JPEG or ICO data (bytes or a file) or from RGBA
// pixels, kept in the page's resource table; their pixels and size read back.

#include <cstdint>

#include "lib/operations/image.hpp"
#include "lib/operations/shell_module.hpp"

namespace parlevo {

class ImageModule final : public ShellModule {
 public:
  // An image file larger than this is refused before it is read.
  static constexpr std::uintmax_t max_file_size = 32 * 1024 * 1024;

  explicit ImageModule(const ImageDecoder& decoder);
};

}  // namespace parlevo
