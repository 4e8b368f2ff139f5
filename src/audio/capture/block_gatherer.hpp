#pragma once
// Blocks of one fixed length out of pieces of any length.
//
// A sound server hands over captured audio in pieces whose sizes follow its own buffers. The
// conversion to 16 kHz treats every block on its own, so a block whose frame count is not a whole
// multiple of rate / 16000 loses the fraction of its last output sample and restarts the
// resampling phase at an odd point. Gathering the pieces into blocks of a length that converts
// to a whole number of output samples keeps the converted stream at exactly 16 000 samples a
// second, with a phase that runs on from block to block as if the stream were one block.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace parlevo::audio {

// The frame count of the blocks to hand to the conversion for a stream at `sample_rate`:
// - 10 ms (rate / 100 frames) where that is whole: 480 at 48 kHz, 441 at 44.1 kHz, 160 at 16 kHz;
//   each such block converts to exactly 160 samples;
// - otherwise the shortest length of at least 10 ms that converts to a whole number of samples
//   (by the conversion's own double-precision arithmetic), if it is no longer than 50 ms: 441
//   frames (20 ms) at 22 050 Hz, 441 frames (40 ms) at 11 025 Hz;
// - otherwise (a rate sharing few factors with 16 000, such as 44 101 Hz, where no short block
//   converts exactly) 10 ms rounded to the nearest frame; such a stream still loses a fraction of
//   a sample per block, as it would with any short block.
// Needs sample_rate > 0.
std::size_t exact_block_frames(std::uint32_t sample_rate);

// Cuts a stream of interleaved samples, arriving as pieces of bytes, into blocks of
// `block_samples` samples (frames times channels). Pieces need no alignment and may split a
// sample; what does not fill a block waits for the next piece. Not thread-safe: one capture
// thread pushes.
template <class Sample>
class BlockGatherer {
 public:
  // A block of at least one sample, so that every push makes progress.
  explicit BlockGatherer(std::size_t block_samples)
      : block_(std::max<std::size_t>(block_samples, 1)) {}

  // Hands every block that this piece completes to `on_block`, in order, as a span that is valid
  // during the call.
  template <class OnBlock>
  void push(std::span<const std::byte> piece, OnBlock&& on_block) {
    auto* const block_bytes = reinterpret_cast<std::byte*>(block_.data());
    const std::size_t capacity = block_.size() * sizeof(Sample);
    while (!piece.empty()) {
      const std::size_t taken = std::min(capacity - filled_, piece.size());
      std::memcpy(block_bytes + filled_, piece.data(), taken);
      filled_ += taken;
      piece = piece.subspan(taken);
      if (filled_ == capacity) {
        filled_ = 0;
        on_block(std::span<const Sample>(block_));
      }
    }
  }

  // Puts `bytes` of silence (zero bytes) where audio was lost, handing on the blocks it
  // completes as push() does: what comes after keeps its place in the stream.
  template <class OnBlock>
  void push_silence(std::size_t bytes, OnBlock&& on_block) {
    auto* const block_bytes = reinterpret_cast<std::byte*>(block_.data());
    const std::size_t capacity = block_.size() * sizeof(Sample);
    while (bytes > 0) {
      const std::size_t taken = std::min(capacity - filled_, bytes);
      std::memset(block_bytes + filled_, 0, taken);
      filled_ += taken;
      bytes -= taken;
      if (filled_ == capacity) {
        filled_ = 0;
        on_block(std::span<const Sample>(block_));
      }
    }
  }

  // Bytes waiting for the rest of their block.
  std::size_t pending_bytes() const { return filled_; }

 private:
  std::vector<Sample> block_;
  std::size_t filled_ = 0;
};

}  // namespace parlevo::audio
