#pragma once
// Image decoding with GdkPixbuf. Only its PNG, JPEG and ICO loaders are used, chosen by the
// data's signature, and a size beyond Image's limits is refused before any pixel is decoded.

#include "lib/operations/image.hpp"

namespace parlevo::platform::desktop {

class PixbufDecoder final : public ImageDecoder {
 public:
  Expected<Image> decode(std::span<const std::uint8_t> data) const override;
};

}  // namespace parlevo::platform::desktop
