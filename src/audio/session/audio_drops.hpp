#pragma once
// What one speaker's audio lost on its way to the proxy, counted where it was dropped: a speaker
// channel that was full, the backlog's bound, or a queue of the echo-cancelling stage. The
// capture threads, the stage and the session all add to it, from their own threads.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace parlevo::audio {

enum class DropPlace { channel_full, backlog_full, echo_queue_full };

inline constexpr std::array drop_places = {DropPlace::channel_full, DropPlace::backlog_full,
                                           DropPlace::echo_queue_full};

// How the log names the place.
constexpr std::string_view describe(DropPlace place) {
  switch (place) {
    case DropPlace::channel_full:
      return "channel full";
    case DropPlace::backlog_full:
      return "backlog full";
    case DropPlace::echo_queue_full:
      return "echo queue full";
  }
  return "?";
}

class AudioDrops {
 public:
  void add(DropPlace place, std::uint64_t bytes) {
    at(place).fetch_add(bytes, std::memory_order_relaxed);
  }
  std::uint64_t bytes(DropPlace place) const { return at(place).load(std::memory_order_relaxed); }
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (DropPlace place : drop_places)
      sum += bytes(place);
    return sum;
  }

 private:
  std::atomic<std::uint64_t>& at(DropPlace place) {
    return bytes_[static_cast<std::size_t>(place)];
  }
  const std::atomic<std::uint64_t>& at(DropPlace place) const {
    return bytes_[static_cast<std::size_t>(place)];
  }

  std::array<std::atomic<std::uint64_t>, drop_places.size()> bytes_{};
};

// One place's share of a speaker's drops; empty when nobody counts them.
struct DropAccount {
  std::shared_ptr<AudioDrops> drops;
  DropPlace place = DropPlace::channel_full;

  void add(std::uint64_t bytes) const {
    if (drops && bytes > 0)
      drops->add(place, bytes);
  }
};

}  // namespace parlevo::audio
