#pragma once
// Echo cancellation between the system's audio output (the far end) and the microphone (the near
// end). Its owner hands over each stream's converted blocks with their capture times as they
// come; the canceller lines the two streams up on one time line, finds the echo's delay, runs the
// canceller in 10 ms frames and sends the cleaned microphone audio on as chunks.
//
// It works on its caller's thread, within the calls that hand the blocks over: the capture stage
// already takes both streams in on one strand, and a thread of its own would cost two hand-offs
// between threads per fragment, which on an idle machine cost more than the cleaning.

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

// Not to be used from two threads at once.
class EchoCancellation {
 public:
  // Sends the cleaned microphone audio on `cleaned`, one chunk per 10 ms. Fails, with `cleaned`
  // released, when the canceller cannot be set up.
  static Expected<EchoCancellation> start(ChunkSender cleaned);

  EchoCancellation(EchoCancellation&&) noexcept;
  EchoCancellation& operator=(EchoCancellation&&) noexcept;
  ~EchoCancellation();

  // The far end's next blocks, oldest first. Microphone frames that waited for the far end of
  // their moment go out now.
  void play(std::span<const CapturedBlock> blocks);
  // The microphone's next blocks, oldest first: cleaned and sent on as far as the far end of the
  // same moment has come, or has been waited for long enough.
  void hear(std::span<const CapturedBlock> blocks);
  // The far end has ended: it is taken as silence from here on.
  void end_far_end();
  // The microphone has ended: what is left of it is cleaned and sent, `cleaned` is released, and
  // every later call does nothing.
  void end_near_end();
  // A capture device changed: the far end held and the echo's path found are forgotten, and the
  // microphone passes unchanged until the new path is found, as at the start.
  void restart();

 private:
  class Cleaner;
  explicit EchoCancellation(std::unique_ptr<Cleaner> cleaner);
  std::unique_ptr<Cleaner> cleaner_;
};

}  // namespace parlevo::audio
