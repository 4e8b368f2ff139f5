#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace parlevo::dev {

// Turns the bytes of successive binary messages into signed 16-bit little-endian samples.
// A message that ends in the middle of a sample keeps its odd byte for the next one, so
// the stream stays aligned whatever the message boundaries.
class PcmSamples {
 public:
  std::vector<std::int16_t> append(std::span<const std::uint8_t> bytes);

 private:
  std::optional<std::uint8_t> carry_;
};

}  // namespace parlevo::dev
