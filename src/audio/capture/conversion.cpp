#include "audio/capture/conversion.hpp"

#include <algorithm>
#include <cmath>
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

// The value between two neighbouring samples at `fraction` of the way from a to b, in double
// precision, truncated toward zero. It always lies between a and b, so it fits.
std::int16_t interpolate(std::int16_t a, std::int16_t b, double fraction) {
  return static_cast<std::int16_t>((static_cast<double>(b) - a) * fraction + a);
}

// The resampling's walk over a block of `mono_length` mono samples: for each output index i in
// order, the position i * ratio in the input, its whole part and the fraction beyond it.
void plan_resampling(std::size_t mono_length, std::uint32_t sample_rate,
                     std::vector<ResamplingStep>& steps) {
  steps.clear();
  const std::size_t output_length = converted_length(mono_length, sample_rate);
  steps.reserve(output_length);
  const double ratio = sample_rate / target_rate;
  for (std::size_t i = 0; i < output_length; ++i) {
    const double position = static_cast<double>(i) * ratio;
    const auto index = static_cast<std::uint32_t>(position);  // floor: never negative
    if (index + 1 < mono_length)
      steps.push_back({index, index + 1, position - static_cast<double>(index)});
    else if (index < mono_length)
      steps.push_back({index, index, 0.0});  // the last sample, repeated when upsampling
    else
      break;
  }
}

// One step's output sample. At a whole position the fraction is 0 and the interpolation gives
// the first sample exactly.
std::int16_t resampled(std::span<const std::int16_t> mono, const ResamplingStep& step) {
  return interpolate(mono[step.first], mono[step.second], step.fraction);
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
  const std::vector<ResamplingStep>& steps = steps_for(mono.size());
  AudioChunk chunk(2 * steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    put_sample(chunk.data() + 2 * i, resampled(mono, steps[i]));
  return chunk;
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
      for (std::size_t f = 0; f < frames; ++f)
        mono[f] = static_cast<std::int16_t>(
            (std::int32_t{to_pcm16(input[2 * f])} + to_pcm16(input[2 * f + 1])) / 2);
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
const std::vector<ResamplingStep>& BlockConverter::steps_for(std::size_t mono_length) {
  if (mono_length != planned_length_) {
    plan_resampling(mono_length, sample_rate_, steps_);
    planned_length_ = mono_length;
  }
  return steps_;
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

  std::vector<ResamplingStep> steps;
  plan_resampling(mono.size(), sample_rate, steps);
  std::vector<std::int16_t> output;
  output.reserve(steps.size());
  for (const ResamplingStep& step : steps)
    output.push_back(resampled(mono, step));
  return output;
}

AudioChunk encode_chunk(std::span<const std::int16_t> samples) {
  AudioChunk chunk(2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    put_sample(chunk.data() + 2 * i, samples[i]);
  return chunk;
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
