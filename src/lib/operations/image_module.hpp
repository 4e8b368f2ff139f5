#pragma once
// The "image" module: images made from PNG, JPEG or ICO data (bytes or a file) or from RGBA
// pixels, kept in the page's resource table; their pixels and size read back. Files are read
// only where ReadableFiles lets the page, and read and decoded away from the main thread.

#include <cstdint>

#include "lib/operations/image.hpp"
#include "lib/operations/readable_files.hpp"
#include "lib/operations/shell_module.hpp"

namespace parlevo {

class ImageModule final : public ShellModule {
 public:
  // An image file larger than this is refused before it is read.
  static constexpr std::uintmax_t max_file_size = 32 * 1024 * 1024;

  // `decoder` and `readable` must outlive the module; the decoder is used from a worker thread.
  ImageModule(const ImageDecoder& decoder, ReadableFiles& readable);

  // What was dropped onto the window is the old page's: the new one may not read it.
  void new_document() override;

 private:
  ReadableFiles& readable_;
};

}  // namespace parlevo
