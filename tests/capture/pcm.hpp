#pragma once
// Samples and the bytes they travel as: the chunks the capture sends carry signed 16-bit
// little-endian samples, and a pipe source is fed samples in this machine's (little-endian) order.

#include <algorithm>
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

// Whether `received` is `fed` whole, with nothing but silence before and after it. PipeWire's
// pipe source plays silence while nothing is written, so what a recorder gets from it is what was
// fed with silence around it; PulseAudio's delivers exactly what was fed.
inline bool is_fed_among_silence(std::span<const std::int16_t> received,
                                 std::span<const std::int16_t> fed) {
  const auto leading_silence = [](std::span<const std::int16_t> samples) {
    return static_cast<std::size_t>(
        std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; }) -
        samples.begin());
  };
  const std::size_t fed_lead = leading_silence(fed);
  const std::size_t received_lead = leading_silence(received);
  if (fed_lead == fed.size() || received_lead < fed_lead)
    return false;
  const std::size_t start = received_lead - fed_lead;
  if (received.size() - start < fed.size())
    return false;
  const auto after = received.subspan(start + fed.size());
  return std::equal(fed.begin(), fed.end(),
                    received.begin() + static_cast<std::ptrdiff_t>(start)) &&
         std::all_of(after.begin(), after.end(), [](std::int16_t s) { return s == 0; });
}

}  // namespace parlevo::audio::testing
