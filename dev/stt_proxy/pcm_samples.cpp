/*
 * Reassembles 16-bit little-endian samples from byte chunks, carrying an odd trailing byte between
 * calls.
 */
#include "pcm_samples.hpp"

namespace parlevo::dev {
namespace {

std::int16_t little_endian_sample(std::uint8_t low, std::uint8_t high) {
  // Bytes 0x34, 0x12 give 0x1234; bytes 0xff, 0xff give -1.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

}  // namespace

std::vector<std::int16_t> PcmSamples::append(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> samples;
  samples.reserve((bytes.size() + 1) / 2);
  // Messages of 3 and then 1 byte yield one sample, then one built from the carried byte and the
  // new one.
  if (carry_ && !bytes.empty()) {
    samples.push_back(little_endian_sample(*carry_, bytes.front()));
    carry_.reset();
    bytes = bytes.subspan(1);
  }
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    samples.push_back(little_endian_sample(bytes[i], bytes[i + 1]));
  }
  if (bytes.size() % 2 == 1) {
    carry_ = bytes.back();
  }
  return samples;
}

}  // namespace parlevo::dev
