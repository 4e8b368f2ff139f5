#include "audio/capture/block_gatherer.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture/conversion.hpp"
#include "pcm.hpp"

namespace parlevo::audio {
namespace {

using Samples = std::vector<std::int16_t>;

struct PieceCase {
  std::string name;
  std::vector<std::size_t> piece_bytes;  // repeated until the stream is used up
};

// However the stream is cut into pieces (single bytes, pieces that split a sample, pieces of
// several blocks), the blocks are the stream's whole blocks in order, and the rest waits.
TEST(BlockGatherer, CutsAnyPiecesIntoTheStreamsWholeBlocks) {
  constexpr std::size_t block_samples = 6;  // three stereo frames
  Samples stream(50);
  std::iota(stream.begin(), stream.end(), std::int16_t{-20});
  // One byte ahead in a buffer of bytes, so that no piece is aligned for 16-bit samples.
  std::vector<std::byte> storage(1);
  const auto stream_bytes = std::as_bytes(std::span(stream));
  storage.insert(storage.end(), stream_bytes.begin(), stream_bytes.end());
  const std::span<const std::byte> all = std::span(storage).subspan(1);

  for (const PieceCase& c :
       {PieceCase{"single_bytes", {1}}, PieceCase{"whole_blocks", {12}},
        PieceCase{"split_samples", {5, 3, 7}}, PieceCase{"several_blocks_at_once", {40, 1}},
        PieceCase{"all_at_once", {100}}}) {
    SCOPED_TRACE(c.name);
    BlockGatherer<std::int16_t> gatherer(block_samples);
    Samples gathered;
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < all.size(); ++i) {
      const std::size_t size =
          std::min(c.piece_bytes[i % c.piece_bytes.size()], all.size() - offset);
      gatherer.push(all.subspan(offset, size), [&](std::span<const std::int16_t> block) {
        ASSERT_EQ(block.size(), block_samples);
        gathered.insert(gathered.end(), block.begin(), block.end());
      });
      offset += size;
    }
    EXPECT_EQ(gathered, Samples(stream.begin(), stream.begin() + 48));
    EXPECT_EQ(gatherer.pending_bytes(), 2 * sizeof(std::int16_t));
  }
}

// A hole the sound server reports (audio it lost) becomes silence of the same length in its
// place: blocks stay whole, and the audio after the hole keeps its position in the stream, as it
// must for the recogniser's timestamps and the echo canceller's alignment.
TEST(BlockGatherer, FillsAHoleWithSilenceOfItsLengthInItsPlace) {
  struct HoleCase {
    std::string name;
    std::size_t before;  // samples of audio before the hole
    std::size_t hole;    // samples lost
  };
  constexpr std::size_t block_samples = 8;
  for (const HoleCase& c : {HoleCase{"inside_a_block", 2, 3}, HoleCase{"across_blocks", 5, 13},
                            HoleCase{"whole_blocks", 8, 16}, HoleCase{"at_the_start", 0, 4}}) {
    SCOPED_TRACE(c.name);
    BlockGatherer<std::int16_t> gatherer(block_samples);
    Samples gathered;
    const auto keep = [&](std::span<const std::int16_t> block) {
      ASSERT_EQ(block.size(), block_samples);
      gathered.insert(gathered.end(), block.begin(), block.end());
    };
    // Samples that carry their own position, 1-based so that none is silence.
    Samples expected(c.before + c.hole + 2 * block_samples);
    std::iota(expected.begin(), expected.end(), std::int16_t{1});
    const Samples before(expected.begin(), expected.begin() + c.before);
    const Samples after(expected.begin() + c.before + c.hole, expected.end());
    std::fill_n(expected.begin() + c.before, c.hole, std::int16_t{0});

    gatherer.push(std::as_bytes(std::span(before)), keep);
    gatherer.push_silence(c.hole * sizeof(std::int16_t), keep);
    gatherer.push(std::as_bytes(std::span(after)), keep);

    expected.resize(expected.size() / block_samples * block_samples);
    EXPECT_EQ(gathered, expected);
  }
}

TEST(ExactBlockFrames, TenMillisecondBlocksConvertToExactly160Samples) {
  // Every rate with a whole number of frames in 10 ms, under the conversion's own arithmetic.
  for (std::uint32_t rate = 8000; rate <= 192000; rate += 100) {
    ASSERT_EQ(exact_block_frames(rate), rate / 100) << rate;
    ASSERT_EQ(converted_length(rate / 100, rate), 160u) << rate;
  }
}

TEST(ExactBlockFrames, CommonRatesGiveWholeBlocksOfAtMost50Milliseconds) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
    std::size_t samples;  // 16 kHz samples per block
  };
  for (const Case c :
       {Case{8000, 80, 160}, Case{11025, 441, 640}, Case{12000, 120, 160}, Case{16000, 160, 160},
        Case{22050, 441, 320}, Case{24000, 240, 160}, Case{32000, 320, 160}, Case{44100, 441, 160},
        Case{48000, 480, 160}, Case{88200, 882, 160}, Case{96000, 960, 160},
        Case{176400, 1764, 160}, Case{192000, 1920, 160}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(exact_block_frames(c.rate), c.frames);
    EXPECT_EQ(convert_block(std::span<const std::int16_t>(Samples(2 * c.frames)), c.rate, 2).size(),
              2 * c.samples);
  }
}

TEST(ExactBlockFrames, EveryRateGetsABlockOf10To50MillisecondsExactWhenWhole) {
  for (std::uint32_t rate = 8000; rate <= 192000; ++rate) {
    const std::size_t frames = exact_block_frames(rate);
    ASSERT_GE(frames * 100 + 50, rate) << rate;  // 10 ms, rounded to a frame
    ASSERT_LE(frames * 20, rate) << rate;        // 50 ms
    // A whole-sample block must convert to that whole number under double precision.
    const std::uint64_t scaled = std::uint64_t{frames} * target_sample_rate;
    if (scaled % rate == 0) {
      ASSERT_EQ(converted_length(frames, rate), scaled / rate) << rate;
    }
  }
}

// A signal cut into the blocks the stream delivers converts as the whole signal would: no
// samples lost at block ends and no jump of the resampling phase. Only the rounding of the
// positions may differ, by one step of the truncation.
TEST(ExactBlockFrames, BlockwiseConversionFollowsTheWholeSignal) {
  for (const std::uint32_t rate : {22050u, 24000u, 32000u, 44100u, 48000u, 88200u, 96000u}) {
    SCOPED_TRACE(rate);
    Samples signal(rate);  // one second of mono
    for (std::size_t i = 0; i < signal.size(); ++i)
      signal[i] = static_cast<std::int16_t>(
          20000 * std::sin(2 * std::numbers::pi * 997 * static_cast<double>(i) / rate));
    const Samples whole = to_mono_16k(signal, rate, 1);
    ASSERT_EQ(whole.size(), 16000u);

    BlockConverter convert(rate, 1);
    Samples blockwise;
    const std::size_t frames = exact_block_frames(rate);
    for (std::size_t start = 0; start + frames <= signal.size(); start += frames) {
      testing::append_samples(blockwise, convert(std::span(signal).subspan(start, frames)));
    }
    ASSERT_EQ(blockwise.size(), 16000u);
    for (std::size_t i = 0; i < whole.size(); ++i)
      ASSERT_LE(std::abs(blockwise[i] - whole[i]), 1) << "sample " << i;
  }
}

}  // namespace
}  // namespace parlevo::audio
