/*
 * Checks the conversion of captured blocks into 16 kHz mono chunks of little-endian 16-bit
 * samples. Fixed examples test to_mono_16k and confirm that convert_block gives the same bytes,
 * while other tests cover output lengths, float scaling and byte order. A plainly written
 * reference conversion is compared with the program's paths on random PCM and float blocks, and a
 * reused BlockConverter is compared with fresh conversions. Last, BlockPipeline is shown to hold
 * chunks until deliver and to drop those that a full channel cannot take.
 */
#include "audio/capture/conversion.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace parlevo::audio {
namespace {

using Samples = std::vector<std::int16_t>;

// One example: interleaved input at the given rate and channel count, and the mono 16 kHz samples
// it must give.
struct MonoCase {
  std::string name;
  Samples input;
  std::uint32_t sample_rate;
  std::uint16_t channels;
  Samples expected;
};

class ToMono16k : public ::testing::TestWithParam<MonoCase> {};

TEST_P(ToMono16k, GivesTheRulesResult) {
  const MonoCase& c = GetParam();
  // to_mono_16k returns samples, but convert_block returns encoded bytes, so the expected samples
  // are encoded before comparing.
  EXPECT_EQ(to_mono_16k(c.input, c.sample_rate, c.channels), c.expected);
  // The single-pass conversion agrees, byte for byte.
  EXPECT_EQ(convert_block(std::span<const std::int16_t>(c.input), c.sample_rate, c.channels),
            encode_chunk(c.expected));
}

// Values repeat from 0 to 999, so only the block's length matters to the tests that use it.
Samples ramp(std::size_t length) {
  Samples samples(length);
  for (std::size_t i = 0; i < length; ++i)
    samples[i] = static_cast<std::int16_t>(i % 1000);
  return samples;
}

// Traced through the reference below: at 48 kHz the step is 3, so six samples give floor(6/3) = 2
// outputs, taken at positions 0 and 3; at 24 kHz position 1.5 lies between -10 and 30, giving 10;
// and at 8 kHz position 3.5 falls on the last sample, so 300 is repeated.
INSTANTIATE_TEST_SUITE_P(
    Examples, ToMono16k,
    ::testing::Values(
        MonoCase{"empty", {}, 44100, 2, {}},
        MonoCase{"empty_with_no_channels_is_not_examined", {}, 0, 0, {}},
        MonoCase{
            "mono_16k_passes_through", {1, -2, 32767, -32768}, 16000, 1, {1, -2, 32767, -32768}},
        MonoCase{
            "stereo_average_truncates_toward_zero", {100, 201, -100, -201}, 16000, 2, {150, -150}},
        MonoCase{"incomplete_frame_is_dropped", {1, 2, 3, 4, 5}, 16000, 3, {2}},
        MonoCase{"extreme_samples_do_not_overflow",
                 {-32768, -32768, 32767, 32767},
                 16000,
                 2,
                 {-32768, 32767}},
        MonoCase{"48k_one_sample_gives_nothing", {7}, 48000, 1, {}},
        MonoCase{"48k_two_samples_give_nothing", {7, 8}, 48000, 1, {}},
        MonoCase{"48k_three_samples_give_the_first", {7, 8, 9}, 48000, 1, {7}},
        MonoCase{"48k_six_samples", {0, 100, 200, 300, 400, 500}, 48000, 1, {0, 300}},
        MonoCase{"8k_upsampling_repeats_the_last_sample",
                 {0, 100, 200, 300},
                 8000,
                 1,
                 {0, 50, 100, 150, 200, 250, 300, 300}},
        MonoCase{"8k_interpolation_truncates_toward_zero", {-5, -2}, 8000, 1, {-5, -3, -2, -2}},
        MonoCase{"24k", {10, -10, 30}, 24000, 1, {10, 10}},
        MonoCase{"48k_stereo_downmix_then_resample",
                 {0, 0, 100, 100, 200, 200, 300, 301},
                 48000,
                 2,
                 {0}}),
    [](const auto& info) { return info.param.name; });

TEST(ToMono16kLength, BlockLengthsFollowTheRatio) {
  struct Case {
    std::size_t frames;
    std::uint32_t sample_rate;
    std::size_t expected;
  };
  // With 448 frames at 44100 Hz the step is 2.75625, and 448 / 2.75625 = 162.5 gives 162.
  for (const Case c : {Case{480, 48000, 160}, Case{441, 44100, 160}, Case{448, 44100, 162},
                       Case{160, 16000, 160}, Case{80, 8000, 160}}) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.sample_rate));
    const Samples stereo = ramp(2 * c.frames);
    EXPECT_EQ(to_mono_16k(stereo, c.sample_rate, 2).size(), c.expected);
    // Two bytes are written for each output sample.
    EXPECT_EQ(convert_block(std::span<const std::int16_t>(stereo), c.sample_rate, 2).size(),
              2 * c.expected);
  }
}

// Samples are scaled by 32767 rather than 32768, so -1.0 gives -32767 while -2.0 clamps to -32768;
// -1.0001 scales to about -32770 and clamps, and NaN gives 0.
TEST(FloatToPcm16, ScalesBy32767ClampsAndTruncates) {
  struct Case {
    float input;
    std::int16_t expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  for (const Case c :
       {Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{0.5f, 16383}, Case{-0.5f, -16383},
        Case{1.5f, 32767}, Case{-2.0f, -32768}, Case{nan, 0}, Case{-nan, 0}, Case{infinity, 32767},
        Case{-infinity, -32768}, Case{0.0f, 0}, Case{-0.0f, 0}, Case{1.5f / 32767.0f, 1},
        Case{-1.00001f, -32767}, Case{-1.0001f, -32768}}) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(float_to_pcm16(c.input), c.expected);
  }
}

TEST(EncodeChunk, WritesLittleEndianSamplesInOrder) {
  // 0x0102 is written 02 01, and -32768 is written 00 80.
  EXPECT_EQ(encode_chunk(Samples{0x0102, -2, -32768}),
            (AudioChunk{0x02, 0x01, 0xfe, 0xff, 0x00, 0x80}));
  EXPECT_TRUE(encode_chunk(Samples{}).empty());
}

// The rules, written out once more as plainly as possible, to check the program's conversions
// against on random blocks.
AudioChunk reference_conversion(const Samples& samples, std::uint32_t sample_rate,
                                std::uint16_t channels) {
  // Returning here keeps zero channels from being divided by when the block is empty.
  if (samples.empty())
    return {};
  Samples mono;
  // Only whole frames are counted, so a trailing partial frame is dropped: with {1,2,3,4,5} and 3
  // channels, one frame gives 2.
  for (std::size_t frame = 0; frame + 1 <= samples.size() / channels; ++frame) {
    std::int32_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c)
      sum += samples[frame * channels + c];
    // Integer division truncates toward zero: (-100 + -201) / 2 gives -150.
    mono.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels)));
  }
  Samples output;
  if (sample_rate == 16000) {
    output = mono;
  } else {
    const double ratio = sample_rate / 16000.0;
    // The output length is the input length divided by the step, rounded down: 4 samples at 8 kHz
    // (step 0.5) give 8.
    const auto length = static_cast<std::size_t>(std::floor(mono.size() / ratio));
    for (std::size_t i = 0; i < length; ++i) {
      const double position = i * ratio;
      const auto index = static_cast<std::size_t>(std::floor(position));
      // Between two neighbours the value is interpolated; at the last sample it is repeated as it
      // stands.
      if (index + 1 < mono.size()) {
        const double a = mono[index];
        const double b = mono[index + 1];
        // Truncation toward zero: halfway between -5 and -2 is -3.5, which gives -3.
        output.push_back(static_cast<std::int16_t>(std::trunc((b - a) * (position - index) + a)));
      } else if (index < mono.size()) {
        output.push_back(mono[index]);
      }
    }
  }
  AudioChunk chunk;
  for (const std::int16_t sample : output) {
    // The low byte comes first, then the high byte.
    chunk.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xff));
    chunk.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
  }
  return chunk;
}

struct BlockShape {
  std::uint32_t sample_rate;
  std::uint16_t channels;
  std::size_t length;
};

// Random shapes: common and odd rates from 8 kHz to 192 kHz, 1 to 8 channels, lengths from 0 to
// a few thousand samples, not necessarily whole frames.
class RandomBlocks {
 public:
  // Half the time the rate is a common one, otherwise any whole number from 8000 to 192000. The
  // length is not a multiple of the channel count, so partial frames are exercised.
  BlockShape shape() {
    static constexpr std::uint32_t common_rates[] = {8000,  11025, 16000, 22050, 24000,  32000,
                                                     44100, 48000, 88200, 96000, 176400, 192000};
    const std::uint32_t rate =
        coin_(engine_) ? common_rates[std::uniform_int_distribution<std::size_t>(0, 11)(engine_)]
                       : std::uniform_int_distribution<std::uint32_t>(8000, 192000)(engine_);
    const auto channels = std::uniform_int_distribution<std::uint16_t>(1, 8)(engine_);
    const auto length = std::uniform_int_distribution<std::size_t>(0, 4000)(engine_);
    return {rate, channels, length};
  }

  Samples pcm(std::size_t length) {
    std::uniform_int_distribution<int> sample(-32768, 32767);
    Samples samples(length);
    for (auto& s : samples)
      s = static_cast<std::int16_t>(sample(engine_));
    return samples;
  }

  // Mostly within the nominal range, with values beyond it and the special values mixed in.
  std::vector<float> floats(std::size_t length) {
    static constexpr float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         1.0f,
                                         -1.0f,
                                         -0.0f,
                                         std::numeric_limits<float>::denorm_min()};
    std::uniform_real_distribution<float> value(-1.2f, 1.2f);
    std::uniform_int_distribution<int> pick(0, 99);
    std::vector<float> samples(length);
    for (auto& s : samples)
      s = pick(engine_) == 0 ? specials[pick(engine_) % std::size(specials)] : value(engine_);
    return samples;
  }

 private:
  // A fixed seed makes every run draw the same blocks, so a failure traced by its shape can be
  // repeated.
  std::mt19937 engine_{20240611};
  std::bernoulli_distribution coin_{0.5};
};

std::string describe(const BlockShape& shape) {
  return std::to_string(shape.length) + " samples, " + std::to_string(shape.channels) + " ch, " +
         std::to_string(shape.sample_rate) + " Hz";
}

TEST(ConversionOnRandomBlocks, PcmBlocksMatchTheReference) {
  RandomBlocks random;
  for (int round = 0; round < 1500; ++round) {
    const BlockShape shape = random.shape();
    const Samples block = random.pcm(shape.length);
    SCOPED_TRACE(describe(shape));
    const AudioChunk expected = reference_conversion(block, shape.sample_rate, shape.channels);
    // Both the two-step path and the single-pass path must match the reference byte for byte.
    ASSERT_EQ(encode_chunk(to_mono_16k(block, shape.sample_rate, shape.channels)), expected);
    ASSERT_EQ(
        convert_block(std::span<const std::int16_t>(block), shape.sample_rate, shape.channels),
        expected);
  }
}

TEST(ConversionOnRandomBlocks, FloatBlocksMatchTheReference) {
  RandomBlocks random;
  for (int round = 0; round < 1500; ++round) {
    const BlockShape shape = random.shape();
    const std::vector<float> block = random.floats(shape.length);
    SCOPED_TRACE(describe(shape));
    Samples pcm;
    // Floats are reduced to PCM sample by sample first, so the reference can only agree if
    // convert_block converts each sample before downmixing.
    for (const float sample : block)
      pcm.push_back(float_to_pcm16(sample));
    ASSERT_EQ(convert_block(std::span<const float>(block), shape.sample_rate, shape.channels),
              reference_conversion(pcm, shape.sample_rate, shape.channels));
  }
}

// A converter kept for a stream gives every block what a fresh one would, also when the block
// length changes and comes back.
TEST(BlockConverter, ReusedOverChangingLengthsMatchesFreshConversions) {
  RandomBlocks random;
  for (const std::uint32_t rate : {44100u, 22050u, 8000u, 48000u, 16000u}) {
    for (const std::uint16_t channels : {1, 2, 3}) {
      BlockConverter convert(rate, channels);
      // The lengths shrink to 0 and 1 and return to 441, so nothing kept from an earlier block may
      // change a later result.
      for (const std::size_t frames : {441, 441, 300, 0, 441, 7, 1, 441}) {
        SCOPED_TRACE(describe({rate, channels, frames * channels}));
        const std::vector<float> block = random.floats(frames * channels);
        ASSERT_EQ(convert(std::span<const float>(block)),
                  convert_block(std::span<const float>(block), rate, channels));
        const Samples pcm = random.pcm(frames * channels);
        ASSERT_EQ(convert(std::span<const std::int16_t>(pcm)),
                  convert_block(std::span<const std::int16_t>(pcm), rate, channels));
      }
    }
  }
}

class BlockPipelineTest : public ::testing::Test {
 protected:
  AudioChunk receive() {
    auto chunk = channel.receiver.try_receive();
    EXPECT_TRUE(chunk.has_value());
    // An empty chunk is returned when nothing arrived, so the comparison that follows fails
    // instead of throwing.
    return chunk.value_or(AudioChunk{});
  }

  boost::asio::io_context io;
  // A capacity of 2 lets the pipeline tests fill the channel with three blocks.
  Channel<AudioChunk> channel = make_channel<AudioChunk>(io.get_executor(), 2);
};

TEST_F(BlockPipelineTest, SendsOneChunkPerBlockEvenWhenEmpty) {
  BlockPipeline pipeline(channel.sender, 48000, 2);
  // Even an empty block yields a chunk, which is empty.
  pipeline(std::span<const float>(std::vector<float>{}));
  pipeline(std::span<const float>(std::vector<float>(6, 0.5f)));
  EXPECT_EQ(channel.receiver.queued(), 0u);  // held until the hand-over is through
  pipeline.deliver();

  EXPECT_EQ(channel.receiver.queued(), 2u);
  EXPECT_TRUE(receive().empty());
  // Three stereo frames of 0.5 at 48 kHz give one sample, and 0.5 × 32767 truncates to 16383.
  EXPECT_EQ(receive(), encode_chunk(Samples{16383}));
}

TEST_F(BlockPipelineTest, DropsTheChunkWhenTheChannelIsFullAndGoesOn) {
  BlockPipeline pipeline(channel.sender, 16000, 1);
  for (std::int16_t value : {1, 2, 3})
    pipeline(std::span<const std::int16_t>(Samples{value}));
  pipeline.deliver();
  // The third chunk did not fit in the two places, so it was dropped.
  EXPECT_EQ(channel.receiver.queued(), 2u);
  EXPECT_EQ(receive(), encode_chunk(Samples{1}));

  pipeline(std::span<const std::int16_t>(Samples{4}));
  pipeline.deliver();
  // Once one chunk has been taken, there is room again, so the chunk of 4 is queued after that of
  // 2.
  EXPECT_EQ(receive(), encode_chunk(Samples{2}));
  EXPECT_EQ(receive(), encode_chunk(Samples{4}));
}

}  // namespace
}  // namespace parlevo::audio
