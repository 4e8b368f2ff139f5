#pragma once
// Removes the echo of what the loudspeakers play from what the microphone hears. Both streams are
// mono 16 kHz and go through in 10 ms frames: every frame of the far end (the played audio) is
// handed over before the microphone frame captured at the same moment.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/capture/conversion.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

inline constexpr std::size_t echo_frame_samples = target_sample_rate / 100;
using EchoFrame = std::array<std::int16_t, echo_frame_samples>;

class EchoCanceller {
 public:
  static Expected<EchoCanceller> create();

  EchoCanceller(EchoCanceller&&) noexcept;
  EchoCanceller& operator=(EchoCanceller&&) noexcept;
  ~EchoCanceller();

  // The far end's next frame: what the output played.
  Status play(const EchoFrame& far);
  // Cleans the microphone's next frame in place. `echo_delay` is how long the played audio takes
  // to come back into the microphone; an estimate a little short is harmless, one too long is not.
  Status clean(EchoFrame& near, std::chrono::milliseconds echo_delay);

 private:
  struct Engine;
  explicit EchoCanceller(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

}  // namespace parlevo::audio
