#pragma once
// One speaker's audio between the capture and the proxy. It holds, oldest first:
//  - the audio sent on the current connection since the proxy's last final transcript: the
//    proxy has not finished those words, so after a lost connection they are sent again;
//  - the audio of the write in flight;
//  - the audio waiting to be sent.
// A lost connection turns the first two into the front of the waiting audio, so the next
// connection gets everything again in the order it was captured. Runs on the session's strand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "audio/session/capture_types.hpp"

namespace parlevo::audio {

// 16 000 samples of two bytes each per second.
inline constexpr std::size_t upload_bytes_per_second = 32'000;

constexpr std::size_t bytes_of(std::chrono::milliseconds audio) {
  return static_cast<std::size_t>(audio.count()) * upload_bytes_per_second / 1000;
}
constexpr std::chrono::milliseconds audio_duration(std::uint64_t bytes) {
  return std::chrono::milliseconds(bytes * 1000 / upload_bytes_per_second);
}

class AudioBacklog {
 public:
  struct Bounds {
    // The waiting audio beyond this goes, oldest first, and is counted as dropped.
    std::chrono::milliseconds waiting{std::chrono::minutes(10)};
    // The sent audio kept for sending again; older sent audio is let go.
    std::chrono::milliseconds replay{std::chrono::seconds(30)};
  };

  explicit AudioBacklog(Bounds bounds) : bounds_(bounds) {}

  // Queues a newly captured chunk after all others.
  void append(AudioChunk chunk);

  bool has_waiting() const { return !waiting_.empty(); }
  std::size_t waiting_bytes() const { return waiting_bytes_; }
  // The waiting audio that has never gone out, on any connection.
  std::size_t never_sent_bytes() const { return waiting_bytes_ - resend_bytes_; }
  std::size_t held_bytes() const { return waiting_bytes_ + in_flight_bytes_ + sent_bytes_; }
  // How much audio that never went out the waiting bound has dropped so far. Audio that goes
  // again after a lost connection and is dropped before it does is not counted: the proxy had
  // it once.
  std::uint64_t dropped_bytes() const { return dropped_bytes_; }

  // Starts a write of the oldest waiting chunks, at least one and no more than `max_bytes`
  // beyond the first: fills `payloads` with their bytes, which stay in place until end_write().
  // Call only while nothing is in flight.
  void begin_write(std::size_t max_bytes, std::vector<boost::asio::const_buffer>& payloads);
  // The write in flight has ended; its chunks count as sent either way, since a failed write
  // may have delivered some of them and the next connection gets them again anyway.
  void end_write();

  // The proxy has finished every word it has been sent: the sent audio need not go again.
  void confirm_sent();

  // The connection is gone: what was sent since the last confirmation goes again first.
  // Call only while nothing is in flight.
  void rewind();

 private:
  void drop_oldest_waiting();
  void trim_sent();

  Bounds bounds_;
  std::deque<AudioChunk> sent_;
  std::vector<AudioChunk> in_flight_;
  std::deque<AudioChunk> waiting_;
  std::size_t sent_bytes_ = 0;
  std::size_t in_flight_bytes_ = 0;
  std::size_t waiting_bytes_ = 0;
  std::size_t resend_bytes_ = 0;  // the front of waiting_ that went out before
  std::uint64_t dropped_bytes_ = 0;
};

}  // namespace parlevo::audio
