#pragma once
// Conversion of captured blocks to the one format the speech-to-text side takes: mono signed
// 16-bit samples at 16 000 Hz. The conversion is stateless: every block is converted on its own,
// with no filtering, no dithering and no carry-over between blocks.

#include <cstdint>
#include <span>
#include <vector>

#include "audio/session/capture_types.hpp"

namespace parlevo::audio {

inline constexpr std::uint32_t target_sample_rate = 16000;

// One float sample (nominal range -1.0 to 1.0) to a signed 16-bit sample: scaled by 32767 in
// single precision, clamped to the 16-bit range and truncated toward zero. NaN gives 0.
std::int16_t float_to_pcm16(float sample);

// Interleaved samples at `sample_rate` with `channels` channels to mono at 16 000 Hz. Channels are
// averaged with integer division (an incomplete last frame is dropped); the rate is changed by
// linear interpolation between neighbouring samples of this block, repeating the last sample at
// the end. Needs channels >= 1 and sample_rate > 0 unless `samples` is empty.
std::vector<std::int16_t> to_mono_16k(std::span<const std::int16_t> samples,
                                      std::uint32_t sample_rate, std::uint16_t channels);

// Mono samples as chunk bytes: two per sample, little-endian.
AudioChunk encode_chunk(std::span<const std::int16_t> samples);

// The whole conversion of one block into one chunk, in a single pass that allocates only the
// chunk. Its output equals encode_chunk(to_mono_16k(...)) (after float_to_pcm16 on every sample
// of a float block). Same preconditions as to_mono_16k.
AudioChunk convert_block(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                         std::uint16_t channels);
AudioChunk convert_block(std::span<const float> samples, std::uint32_t sample_rate,
                         std::uint16_t channels);

// What the microphone stream does with each block it delivers: convert it and queue the chunk
// without waiting. A chunk that finds the channel full or closed is dropped silently; capture
// never waits for the consumer. Exactly one send is tried per block, empty chunks included.
class BlockPipeline {
 public:
  BlockPipeline(ChunkSender chunks, std::uint32_t sample_rate, std::uint16_t channels)
      : chunks_(std::move(chunks)), sample_rate_(sample_rate), channels_(channels) {}

  void operator()(std::span<const std::int16_t> block) const {
    chunks_.try_send(convert_block(block, sample_rate_, channels_));
  }
  void operator()(std::span<const float> block) const {
    chunks_.try_send(convert_block(block, sample_rate_, channels_));
  }

 private:
  ChunkSender chunks_;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
};

}  // namespace parlevo::audio
