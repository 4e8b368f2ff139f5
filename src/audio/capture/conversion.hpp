#pragma once
// Conversion of captured blocks to the one format the speech-to-text side takes: mono signed
// 16-bit samples at 16 000 Hz. The conversion is stateless: every block is converted on its own,
// with no filtering, no dithering and no carry-over between blocks.

#include <cstddef>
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
// The samples of a chunk: the inverse of encode_chunk. A last odd byte is dropped.
std::vector<std::int16_t> decode_chunk(std::span<const std::uint8_t> chunk);

// The number of samples that a block of `frames` frames at `sample_rate` converts to:
// floor(frames / (sample_rate / 16000)) in double precision, as the conversion computes it.
std::size_t converted_length(std::size_t frames, std::uint32_t sample_rate);

// Where the output samples of the resampling come from, one entry per output sample: the
// interpolation between the mono samples at `first` and the one after it, `fraction` of the way.
// The entries from `interior` on have no sample after theirs in the block: they repeat the last
// sample (fraction 0).
struct ResamplingPlan {
  std::vector<std::uint32_t> first;
  std::vector<double> fraction;
  std::size_t interior = 0;

  std::size_t size() const { return first.size(); }
};

// Converts the blocks of one stream, of one rate and channel count, each into one chunk that
// equals encode_chunk(to_mono_16k(...)) (after float_to_pcm16 on every sample of a float
// block). Blocks stay independent of each other; what the converter keeps from block to block
// is only work that depends on the block's length alone: for the last length seen, where each
// output sample lies in the input, and a buffer for the mono samples. A stream's blocks mostly
// have one length, so the resampling positions are worked out once. Needs channels >= 1 and
// sample_rate > 0. Not thread-safe: one capture thread converts.
class BlockConverter {
 public:
  BlockConverter(std::uint32_t sample_rate, std::uint16_t channels)
      : sample_rate_(sample_rate), channels_(channels) {}

  AudioChunk operator()(std::span<const std::int16_t> samples);
  AudioChunk operator()(std::span<const float> samples);

 private:
  template <class Sample>
  AudioChunk convert(std::span<const Sample> samples);
  template <class Sample>
  std::span<const std::int16_t> downmix(std::span<const Sample> samples, std::size_t frames);
  const ResamplingPlan& plan_for(std::size_t mono_length);

  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  std::size_t planned_length_ = 0;
  ResamplingPlan plan_;  // for blocks of planned_length_ mono samples
  // Working memory, kept so that converting a block allocates only its chunk.
  std::vector<std::int16_t> mono_;
  std::vector<std::int32_t> base_;
  std::vector<std::int32_t> rise_;
  std::vector<std::int16_t> resampled_;
};

// One block converted on its own; the same as a fresh BlockConverter's output. Same
// preconditions as to_mono_16k.
AudioChunk convert_block(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                         std::uint16_t channels);
AudioChunk convert_block(std::span<const float> samples, std::uint32_t sample_rate,
                         std::uint16_t channels);

// What a capture stream does with the blocks it delivers: convert each, and once the sound
// server's hand-over is through, queue their chunks in order without waiting, waking the consumer
// once for them all. A chunk that finds the channel full or closed is dropped silently; capture
// never waits for the consumer. Every block gives one chunk, empty chunks included. Called by
// one capture thread, one call at a time.
class BlockPipeline {
 public:
  BlockPipeline(ChunkSender chunks, std::uint32_t sample_rate, std::uint16_t channels)
      : chunks_(std::move(chunks)), convert_(sample_rate, channels) {}

  void operator()(std::span<const std::int16_t> block) { converted_.push_back(convert_(block)); }
  void operator()(std::span<const float> block) { converted_.push_back(convert_(block)); }

  // Queues the chunks of the blocks converted since the last call.
  void deliver() {
    chunks_.try_send_all(converted_);
    converted_.clear();
  }

 private:
  ChunkSender chunks_;
  BlockConverter convert_;
  std::vector<AudioChunk> converted_;  // kept for its storage
};

}  // namespace parlevo::audio
