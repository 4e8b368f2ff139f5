#include "audio/capture/block_gatherer.hpp"

#include <numeric>

#include "audio/capture/conversion.hpp"

namespace parlevo::audio {

std::size_t exact_block_frames(std::uint32_t sample_rate) {
  if (sample_rate % 100 == 0)
    return sample_rate / 100;  // converts to exactly 160 samples at every rate up to 192 kHz
  // A block converts to a whole number of samples when its frame count is a multiple of this,
  // and when the conversion's double-precision floor agrees (for a few rates it falls just
  // short of the whole count).
  const std::uint64_t whole_unit = sample_rate / std::gcd(sample_rate, target_sample_rate);
  for (std::uint64_t frames = whole_unit; frames * 20 <= sample_rate; frames += whole_unit) {
    if (frames * 100 < sample_rate)
      continue;  // shorter than 10 ms
    if (converted_length(frames, sample_rate) * sample_rate == frames * target_sample_rate)
      return static_cast<std::size_t>(frames);
  }
  return (sample_rate + 50) / 100;
}

}  // namespace parlevo::audio
