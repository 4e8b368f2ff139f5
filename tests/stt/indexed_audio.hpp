#pragma once
// Audio whose every pair of samples carries its own index (a 32-bit count, low half first), so
// that what reaches the proxy can be counted exactly: which moments arrived, which never did and
// which arrived twice. And a speaker that utters such audio in real time, as the capture does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "audio/session/capture_types.hpp"
#include "ws_test_peer.hpp"

namespace parlevo::testing {

// One 10 ms chunk: 160 samples, 80 pairs.
inline constexpr std::uint32_t pairs_per_chunk = 80;
inline constexpr std::uint32_t chunks_per_second = 100;

inline audio::AudioChunk indexed_chunk(std::uint32_t chunk_index) {
  audio::AudioChunk chunk(pairs_per_chunk * 4);
  for (std::uint32_t pair = 0; pair < pairs_per_chunk; ++pair) {
    const std::uint32_t index = chunk_index * pairs_per_chunk + pair;
    for (std::uint32_t byte = 0; byte < 4; ++byte)
      chunk[pair * 4 + byte] = static_cast<std::uint8_t>(index >> (8 * byte));
  }
  return chunk;
}

// The first index in a message; a message carries whole pairs.
inline std::uint32_t first_index(const std::string& payload) {
  std::uint32_t index = 0;
  for (std::uint32_t byte = 0; byte < 4 && byte < payload.size(); ++byte)
    index |= static_cast<std::uint32_t>(static_cast<unsigned char>(payload[byte])) << (8 * byte);
  return index;
}

struct AudioTally {
  std::uint64_t missing_samples = 0;   // uttered and never received
  std::uint64_t doubled_samples = 0;   // received more than once
  std::uint64_t foreign_messages = 0;  // binary messages that are not uttered audio
  // A connection on which some audio came before audio captured earlier: the order was broken.
  bool in_order = true;
  // The oldest chunk that arrived; chunks before it never did.
  std::uint32_t first_chunk_received = 0;

  double missing_ms() const { return missing_samples / 16.0; }
  double doubled_ms() const { return doubled_samples / 16.0; }
};

// Counts what `connections` received of the chunks 0 .. chunks_uttered - 1.
inline AudioTally tally(const std::vector<WsPeerConnection>& connections,
                        std::uint32_t chunks_uttered) {
  AudioTally result;
  std::vector<std::uint8_t> times(std::size_t(chunks_uttered) * pairs_per_chunk, 0);
  for (const WsPeerConnection& connection : connections) {
    std::int64_t last = -1;
    for (const WsPeerMessage& message : connection.data_messages()) {
      if (message.opcode != ws_binary || message.payload.size() % 4 != 0) {
        ++result.foreign_messages;
        continue;
      }
      for (std::size_t offset = 0; offset < message.payload.size(); offset += 4) {
        const std::uint32_t index = first_index(message.payload.substr(offset, 4));
        if (index >= times.size()) {
          ++result.foreign_messages;
          break;
        }
        result.in_order = result.in_order && std::int64_t(index) > last;
        last = index;
        times[index] = static_cast<std::uint8_t>(std::min(times[index] + 1, 255));
      }
    }
  }
  bool seen_any = false;
  for (std::size_t index = 0; index < times.size(); ++index) {
    if (times[index] == 0)
      result.missing_samples += 2;
    else
      result.doubled_samples += 2 * (times[index] - 1);
    if (times[index] > 0 && !seen_any) {
      seen_any = true;
      result.first_chunk_received = static_cast<std::uint32_t>(index / pairs_per_chunk);
    }
  }
  return result;
}

// Utters indexed chunks into a session's channel as the capture does: every 100 ms the ten
// chunks of those 100 ms at once, never waiting. A chunk that the channel refuses is counted.
template <class Session>
class RealTimeSpeaker {
 public:
  explicit RealTimeSpeaker(const Session& session)
      : thread_([this, &session](std::stop_token stop) { speak(session, stop); }) {}

  // Stops uttering; returns how many chunks were uttered.
  std::uint32_t stop() {
    thread_.request_stop();
    if (thread_.joinable())
      thread_.join();
    return uttered_.load();
  }
  std::uint32_t uttered() const { return uttered_.load(); }
  std::uint32_t refused() const { return refused_.load(); }

 private:
  void speak(const Session& session, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    std::uint32_t chunk = 0;
    while (!stop.stop_requested()) {
      std::vector<audio::AudioChunk> batch;
      for (int i = 0; i < 10; ++i)
        batch.push_back(indexed_chunk(chunk++));
      refused_ += static_cast<std::uint32_t>(batch.size() - session.chunks.try_send_all(batch));
      uttered_ = chunk;
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<std::uint32_t> uttered_{0};
  std::atomic<std::uint32_t> refused_{0};
  std::jthread thread_;
};

}  // namespace parlevo::testing
