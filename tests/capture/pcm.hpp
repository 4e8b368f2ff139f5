#pragma once
// Samples and the bytes they travel as: the chunks the capture sends carry signed 16-bit
// little-endian samples, and a pipe source is fed samples in this machine's (little-endian) order.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace parlevo::audio::testing {

// Appends the samples of `bytes` to `samples`; a last odd byte is left out.
inline void append_samples(std::vector<std::int16_t>& samples,
                           std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
}

inline std::vector<std::int16_t> samples_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> samples;
  append_samples(samples, bytes);
  return samples;
}

template <class Sample>
std::vector<std::uint8_t> bytes_of(std::span<const Sample> samples) {
  std::vector<std::uint8_t> bytes(samples.size_bytes());
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

template <class Sample>
std::vector<std::uint8_t> bytes_of(const std::vector<Sample>& samples) {
  return bytes_of(std::span<const Sample>(samples));
}

}  // namespace parlevo::audio::testing
