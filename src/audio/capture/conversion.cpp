#include "audio/capture/conversion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace parlevo::audio {
namespace {

constexpr double target_rate = target_sample_rate;

std::int16_t to_pcm16(std::int16_t sample) {
  return sample;
}

std::int16_t to_pcm16(float sample) {
  const float scaled = sample * 32767.0f;
  if (std::isnan(scaled))
    return 0;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// The average of one frame's channels. A 32-bit sum cannot overflow: at most 65535 channels of
// at most 32768 in magnitude. Integer division truncates toward zero.
template <class Sample>
std::int16_t frame_average(const Sample* frame, std::uint16_t channels) {
  std::int32_t sum = 0;
  for (std::uint16_t c = 0; c < channels; ++c)
    sum += to_pcm16(frame[c]);
  return static_cast<std::int16_t>(sum / channels);
}

// The resampling's walk over a block of `mono_length` mono samples: for each output index i in
// order, the position i * ratio in the input, its whole part and the fraction beyond it.
void plan_resampling(std::size_t mono_length, std::uint32_t sample_rate, ResamplingPlan& plan) {
  const std::size_t output_length = converted_length(mono_length, sample_rate);
  plan.first.clear();
  plan.fraction.clear();
  plan.first.reserve(output_length);
  plan.fraction.reserve(output_length);
  plan.interior = 0;
  const double ratio = sample_rate / target_rate;
  for (std::size_t i = 0; i < output_length; ++i) {
    const double position = static_cast<double>(i) * ratio;
    const auto index = static_cast<std::uint32_t>(position);  // floor: never negative
    if (index + 1 < mono_length) {
      plan.first.push_back(index);
      plan.fraction.push_back(position - static_cast<double>(index));
      plan.interior = plan.first.size();
    } else if (index < mono_length) {
      plan.first.push_back(index);  // the last sample, repeated when upsampling
      plan.fraction.push_back(0.0);
    } else {
      break;
    }
  }
}

// The resampled samples of a plan into `out`, in two passes: the neighbours of each output
// sample into `base` (a) and `rise` (b - a), then the interpolation a + (b - a) * fraction, the
// same double-precision arithmetic for every sample, which vectorises. At a whole position the
// fraction is 0 and the result is a exactly.
void resample(std::span<const std::int16_t> mono, const ResamplingPlan& plan,
              std::vector<std::int32_t>& base, std::vector<std::int32_t>& rise, std::int16_t* out) {
  const std::size_t n = plan.size();
  base.resize(n);
  rise.resize(n);
  for (std::size_t i = 0; i < plan.interior; ++i) {
    const std::uint32_t first = plan.first[i];
    base[i] = mono[first];
    rise[i] = mono[first + 1] - base[i];
  }
  for (std::size_t i = plan.interior; i < n; ++i) {
    base[i] = mono[plan.first[i]];
    rise[i] = 0;
  }
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(static_cast<double>(rise[i]) * plan.fraction[i] +
                                       static_cast<double>(base[i]));
}

void put_sample(std::uint8_t* out, std::int16_t sample) {
  const auto bits = static_cast<std::uint16_t>(sample);
  out[0] = static_cast<std::uint8_t>(bits & 0xff);
  out[1] = static_cast<std::uint8_t>(bits >> 8);
}

// The mono sample of a frame, read straight from the interleaved input. For mono and stereo the
// channel count is fixed at compile time, so averaging needs no division instruction; 0 means the
// count is given at run time.
template <class Sample, std::uint16_t FixedChannels>
class FrameReader {
 public:
  FrameReader(const Sample* input, std::uint16_t channels) : input_(input), channels_(channels) {}

  const Sample* input() const { return input_; }

  std::int16_t operator()(std::size_t frame) const {
    if constexpr (FixedChannels == 1)
      return to_pcm16(input_[frame]);
    else
      return frame_average(input_ + frame * channels(), channels());
  }

 private:
  std::uint16_t channels() const {
    if constexpr (FixedChannels != 0)
      return FixedChannels;
    else
      return channels_;
  }

  const Sample* input_;
  std::uint16_t channels_;
};

// The output for whole ratios and for 16 kHz, written straight into the chunk's bytes: every
// output sample is one input frame's mono sample, computed only for the frames the output takes.
template <class Reader>
AudioChunk pick_frames(const Reader& mono_at, std::size_t mono_length, std::size_t step) {
  if constexpr (std::is_same_v<Reader, FrameReader<std::int16_t, 1>>) {
    if (step == 1)  // 16-bit mono at 16 kHz: the block's samples as they are
      return encode_chunk(std::span(mono_at.input(), mono_length));
  }
  AudioChunk chunk(2 * (mono_length / step));
  for (std::size_t i = 0; i < mono_length / step; ++i)
    put_sample(chunk.data() + 2 * i, mono_at(i * step));
  return chunk;
}

template <class Sample>
AudioChunk pick_frames(std::span<const Sample> samples, std::uint16_t channels, std::size_t frames,
                       std::size_t step) {
  switch (channels) {
    case 1:
      return pick_frames(FrameReader<Sample, 1>(samples.data(), 1), frames, step);
    case 2:
      return pick_frames(FrameReader<Sample, 2>(samples.data(), 2), frames, step);
    default:
      return pick_frames(FrameReader<Sample, 0>(samples.data(), channels), frames, step);
  }
}

}  // namespace

std::size_t converted_length(std::size_t frames, std::uint32_t sample_rate) {
  if (sample_rate == target_sample_rate)
    return frames;
  return static_cast<std::size_t>(
      std::floor(static_cast<double>(frames) / (sample_rate / target_rate)));
}

template <class Sample>
AudioChunk BlockConverter::convert(std::span<const Sample> samples) {
  if (samples.empty())
    return {};
  const std::size_t frames = samples.size() / channels_;
  if (sample_rate_ % target_sample_rate == 0) {
    // 16 kHz, or a whole ratio, which puts every output position exactly on an input sample
    // inside the block: the interpolation would give that sample unchanged.
    return pick_frames(samples, channels_, frames, sample_rate_ / target_sample_rate);
  }

  const std::span<const std::int16_t> mono = downmix(samples, frames);
  const ResamplingPlan& plan = plan_for(mono.size());
  resampled_.resize(plan.size());
  resample(mono, plan, base_, rise_, resampled_.data());
  return encode_chunk(resampled_);
}

// The block's mono samples: the block itself when it is 16-bit mono, otherwise a pass into the
// converter's buffer. The loops are plain enough for the compiler to vectorise.
template <class Sample>
std::span<const std::int16_t> BlockConverter::downmix(std::span<const Sample> samples,
                                                      std::size_t frames) {
  if constexpr (std::is_same_v<Sample, std::int16_t>) {
    if (channels_ == 1)
      return samples;
  }
  mono_.resize(frames);
  std::int16_t* mono = mono_.data();
  const Sample* input = samples.data();
  switch (channels_) {
    case 1:
      for (std::size_t f = 0; f < frames; ++f)
        mono[f] = to_pcm16(input[f]);
      break;
    case 2:
      if constexpr (std::is_same_v<Sample, std::int16_t> &&
                    std::endian::native == std::endian::little) {
        // A stereo frame read as one 32-bit word, its channels taken apart by shifts: the
        // vectoriser then averages four frames per instruction without shuffling lanes.
        for (std::size_t f = 0; f < frames; ++f) {
          std::uint32_t frame;
          std::memcpy(&frame, input + 2 * f, sizeof frame);
          const auto left = static_cast<std::int32_t>(frame << 16) >> 16;
          const auto right = static_cast<std::int32_t>(frame) >> 16;
          mono[f] = static_cast<std::int16_t>((left + right) / 2);
        }
      } else {
        for (std::size_t f = 0; f < frames; ++f)
          mono[f] = static_cast<std::int16_t>(
              (std::int32_t{to_pcm16(input[2 * f])} + to_pcm16(input[2 * f + 1])) / 2);
      }
      break;
    default:
      for (std::size_t f = 0; f < frames; ++f)
        mono[f] = frame_average(input + f * channels_, channels_);
      break;
  }
  return mono_;
}

// Where each output sample of a block of `mono_length` mono samples lies, by the walk that
// to_mono_16k takes; worked out again only when the length changes.
const ResamplingPlan& BlockConverter::plan_for(std::size_t mono_length) {
  if (mono_length != planned_length_) {
    plan_resampling(mono_length, sample_rate_, plan_);
    planned_length_ = mono_length;
  }
  return plan_;
}

std::int16_t float_to_pcm16(float sample) {
  return to_pcm16(sample);
}

std::vector<std::int16_t> to_mono_16k(std::span<const std::int16_t> samples,
                                      std::uint32_t sample_rate, std::uint16_t channels) {
  if (samples.empty())
    return {};

  std::vector<std::int16_t> mono;
  if (channels == 1) {
    mono.assign(samples.begin(), samples.end());
  } else {
    const std::size_t frames = samples.size() / channels;  // an incomplete last frame is dropped
    mono.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f)
      mono.push_back(frame_average(samples.data() + f * channels, channels));
  }
  if (sample_rate == target_sample_rate)
    return mono;

  ResamplingPlan plan;
  plan_resampling(mono.size(), sample_rate, plan);
  std::vector<std::int16_t> output(plan.size());
  std::vector<std::int32_t> base;
  std::vector<std::int32_t> rise;
  resample(mono, plan, base, rise, output.data());
  return output;
}

AudioChunk encode_chunk(std::span<const std::int16_t> samples) {
  if constexpr (std::endian::native == std::endian::little) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
    return AudioChunk(bytes, bytes + 2 * samples.size());
  }
  AudioChunk chunk(2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    put_sample(chunk.data() + 2 * i, samples[i]);
  return chunk;
}

std::vector<std::int16_t> decode_chunk(std::span<const std::uint8_t> chunk) {
  std::vector<std::int16_t> samples(chunk.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
  return samples;
}

AudioChunk BlockConverter::operator()(std::span<const std::int16_t> samples) {
  return convert(samples);
}

AudioChunk BlockConverter::operator()(std::span<const float> samples) {
  return convert(samples);
}

AudioChunk convert_block(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                         std::uint16_t channels) {
  return BlockConverter(sample_rate, channels)(samples);
}

AudioChunk convert_block(std::span<const float> samples, std::uint32_t sample_rate,
                         std::uint16_t channels) {
  return BlockConverter(sample_rate, channels)(samples);
}

}  // namespace parlevo::audio
