#include "audio/capture/conversion.hpp"

#include <algorithm>
#include <cmath>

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

// The resampling walk shared by to_mono_16k and the single-pass conversion: for each output index,
// its position in the input and the output sample made from the mono samples there. `at` gives
// the mono sample at an index; `emit` takes each output sample in order.
template <class MonoAt, class Emit>
void resample_walk(std::size_t mono_length, std::uint32_t sample_rate, MonoAt&& at, Emit&& emit) {
  const double ratio = sample_rate / target_rate;
  const auto output_length =
      static_cast<std::size_t>(std::floor(static_cast<double>(mono_length) / ratio));
  for (std::size_t i = 0; i < output_length; ++i) {
    const double position = static_cast<double>(i) * ratio;
    const auto index = static_cast<std::size_t>(position);  // floor: position is never negative
    if (index + 1 < mono_length) {
      const double fraction = position - static_cast<double>(index);
      const std::int16_t a = at(index);
      // At a whole position the interpolation gives a exactly; skip reading b.
      emit(fraction == 0.0 ? a : interpolate(a, at(index + 1), fraction));
    } else if (index < mono_length) {
      emit(at(index));  // the last sample, repeated when upsampling
    }
  }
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

// Writes the output samples straight into the chunk's bytes, computing each mono sample only
// where the output needs it.
template <class Reader>
AudioChunk convert_frames(const Reader& mono_at, std::size_t mono_length,
                          std::uint32_t sample_rate) {
  AudioChunk chunk;
  if (sample_rate == target_sample_rate) {
    chunk.resize(2 * mono_length);
    for (std::size_t i = 0; i < mono_length; ++i)
      put_sample(chunk.data() + 2 * i, mono_at(i));
    return chunk;
  }

  if (sample_rate % target_sample_rate == 0) {
    // A whole ratio puts every output position exactly on an input sample, inside the block:
    // the interpolation would give that sample unchanged.
    const std::size_t step = sample_rate / target_sample_rate;
    const std::size_t length = mono_length / step;
    chunk.resize(2 * length);
    for (std::size_t i = 0; i < length; ++i)
      put_sample(chunk.data() + 2 * i, mono_at(i * step));
    return chunk;
  }

  const double ratio = sample_rate / target_rate;
  chunk.resize(2 * static_cast<std::size_t>(std::floor(static_cast<double>(mono_length) / ratio)));
  std::uint8_t* out = chunk.data();
  resample_walk(mono_length, sample_rate, mono_at, [&out](std::int16_t sample) {
    put_sample(out, sample);
    out += 2;
  });
  chunk.resize(static_cast<std::size_t>(out - chunk.data()));
  return chunk;
}

template <class Sample>
AudioChunk convert_block_of(std::span<const Sample> samples, std::uint32_t sample_rate,
                            std::uint16_t channels) {
  if (samples.empty())
    return {};
  const Sample* input = samples.data();
  switch (channels) {
    case 1:
      return convert_frames(FrameReader<Sample, 1>(input, 1), samples.size(), sample_rate);
    case 2:
      return convert_frames(FrameReader<Sample, 2>(input, 2), samples.size() / 2, sample_rate);
    default:
      return convert_frames(FrameReader<Sample, 0>(input, channels), samples.size() / channels,
                            sample_rate);
  }
}

}  // namespace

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

  std::vector<std::int16_t> resampled;
  resampled.reserve(static_cast<std::size_t>(mono.size() / (sample_rate / target_rate)) + 1);
  resample_walk(
      mono.size(), sample_rate, [&mono](std::size_t index) { return mono[index]; },
      [&resampled](std::int16_t sample) { resampled.push_back(sample); });
  return resampled;
}

AudioChunk encode_chunk(std::span<const std::int16_t> samples) {
  AudioChunk chunk(2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    put_sample(chunk.data() + 2 * i, samples[i]);
  return chunk;
}

AudioChunk convert_block(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                         std::uint16_t channels) {
  return convert_block_of(samples, sample_rate, channels);
}

AudioChunk convert_block(std::span<const float> samples, std::uint32_t sample_rate,
                         std::uint16_t channels) {
  return convert_block_of(samples, sample_rate, channels);
}

}  // namespace parlevo::audio
