#pragma once
// How fast one connection may take the audio that waited for it. Right after connecting, the
// first catch_up_burst of audio goes at once; from then on the connection may run ahead of real
// time by catch_up_speed at most, so a long outage is caught up quickly without handing the
// proxy (and its recogniser) an unbounded flood. Live audio, which comes at real time, is never
// held back.

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "audio/stt/audio_backlog.hpp"

namespace parlevo::audio {

inline constexpr std::chrono::seconds catch_up_burst{5};
inline constexpr std::size_t catch_up_speed = 4;  // times real time

class CatchUpPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CatchUpPace(Clock::time_point connected) : connected_(connected) {}

  // How many bytes may go now.
  std::size_t allowance(Clock::time_point now) const {
    const std::size_t earned = bytes_of(catch_up_burst) + catch_up_speed * elapsed_bytes(now);
    return earned > sent_ ? earned - sent_ : 0;
  }

  // When `bytes` more may go.
  Clock::time_point when_allowed(std::size_t bytes) const {
    const std::size_t needed = sent_ + bytes;
    if (needed <= bytes_of(catch_up_burst))
      return connected_;
    const std::size_t beyond = needed - bytes_of(catch_up_burst);
    const auto wait = std::chrono::microseconds(
        (beyond * 1'000'000 + catch_up_speed * upload_bytes_per_second - 1) /
        (catch_up_speed * upload_bytes_per_second));
    return connected_ + wait;
  }

  void sent(std::size_t bytes) { sent_ += bytes; }

 private:
  std::size_t elapsed_bytes(Clock::time_point now) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(now - connected_, Clock::duration::zero()));
    return static_cast<std::size_t>(elapsed.count()) * upload_bytes_per_second / 1'000'000;
  }

  Clock::time_point connected_;
  std::size_t sent_ = 0;
};

}  // namespace parlevo::audio
