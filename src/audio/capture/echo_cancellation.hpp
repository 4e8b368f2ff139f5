#pragma once
// Echo cancellation between the system's audio output (the far end) and the microphone (the near
// end). The capture handlers hand over their converted blocks with capture times and never wait;
// a worker thread of its own lines the two streams up on one time line, finds the echo's delay,
// runs the canceller in 10 ms frames and sends the cleaned microphone audio on as chunks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/session/capture_types.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

// Capture times of both streams are read from this one clock.
using CaptureClock = std::chrono::steady_clock;

// Mono 16 kHz samples and the time their first sample was captured.
struct CapturedBlock {
  CaptureClock::time_point captured_at;
  std::vector<std::int16_t> samples;
};

namespace detail {
class EchoQueues;
}

// One stream's way into the canceller. Copies share it; the stream has ended once the last copy
// is released.
class EchoInput {
 public:
  EchoInput() = default;
  EchoInput(std::shared_ptr<detail::EchoQueues> queues, bool far_end);
  EchoInput(const EchoInput& other) : EchoInput(other.queues_, other.far_end_) {}
  EchoInput(EchoInput&& other) noexcept = default;
  EchoInput& operator=(EchoInput other) noexcept {
    std::swap(queues_, other.queues_);
    std::swap(far_end_, other.far_end_);
    return *this;
  }
  ~EchoInput() { reset(); }

  // Never waits. False, and the block is dropped, when the queue is full.
  bool try_push(CapturedBlock block) const;
  // Never waits: moves in as many of `blocks` as fit, in order, and drops the rest; returns how
  // many went in. A batch wakes the worker once at most, where block by block could wake it for
  // each.
  std::size_t push(std::span<CapturedBlock> blocks) const;
  // A capture device changed: the worker forgets the far end it holds and the echo's path it
  // found, and looks for the new path afresh, passing the microphone on unchanged until it is
  // found, as at the start.
  void restart() const;
  void reset();

 private:
  std::shared_ptr<detail::EchoQueues> queues_;
  bool far_end_ = false;
};

struct EchoInputs {
  EchoInput far_end;
  EchoInput near_end;
};

// How many blocks of each stream may wait for the worker: four seconds of 10 ms blocks, room for
// the microphone's audio that the stage held while it waited for the system audio to start (up to
// a speaker channel's worth), handed over at once, and for the fragments that follow it.
inline constexpr std::size_t echo_queue_capacity = 2 * speaker_channel_capacity;

// Starts the worker, which owns `cleaned` and sends the cleaned microphone audio on it, one
// chunk per 10 ms. Once the near end has ended the worker cleans what is left and ends, releasing
// `cleaned`. A far end that ends first is taken as silence from then on. Fails, with `cleaned`
// released, when the canceller cannot be set up.
Expected<EchoInputs> start_echo_cancellation(ChunkSender cleaned);

}  // namespace parlevo::audio
