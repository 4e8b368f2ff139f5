#pragma once
// One speaker's speech-to-text session: connects to the proxy, starts the reader and uploads
// the speaker's audio until the capture session stops. A connection lost mid-session is made
// again until the stop, and no audio is lost meanwhile: the session keeps what it captured in a
// backlog and, once connected again, sends the words the proxy had not finished, then the
// backlog, then live audio, catching up faster than real time.

#include <array>
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "audio/session/capture_controller.hpp"
#include "audio/stt/audio_backlog.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

// The events that tell the page of a lost connection and of audio flowing again.
inline constexpr std::string_view connection_lost_event = "stt-connection-lost";
inline constexpr std::string_view connection_restored_event = "stt-connection-restored";

struct SttSessionTimings {
  // The pause before each of the first attempts to connect again after the connection was
  // lost; the page is told once they have all failed.
  std::array<std::chrono::milliseconds, 5> reconnect_delays{
      std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
      std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
      std::chrono::milliseconds(8000)};
  // The pause before every later attempt, give or take the jitter, so that many clients cut off
  // at once do not all come back in the same instant.
  std::chrono::milliseconds retry_interval{10'000};
  std::chrono::milliseconds retry_jitter{1'500};
  // A send that has not completed after this long means the proxy no longer reads: the
  // connection counts as lost.
  std::chrono::milliseconds send_stall_bound{10'000};
  // After the stop, how long a send may take before it is abandoned along with the connection.
  std::chrono::milliseconds stop_send_grace{500};
  // How long a stop that finds audio still waiting keeps sending it before the Close frame.
  std::chrono::milliseconds stop_drain_bound{5'000};
  AudioBacklog::Bounds backlog{};
};

// Runs one session; call it on a strand: the session and its reader share that strand and the
// connection. Fails with one line of text when the request cannot be built or the first
// connection cannot be made. Otherwise it ends with success once stopped. A lost connection is
// reported (a warning and stt-connection-lost, capture-error too once the first attempts to
// connect again have failed) and made again until the stop; only a proxy that refuses the
// session's credentials (401, 403) is not asked again.
class SttSessionRunner {
 public:
  constexpr SttSessionRunner() = default;
  constexpr explicit SttSessionRunner(SttSessionTimings timings) : timings_(timings) {}

  boost::asio::awaitable<Status> operator()(SttSessionInputs inputs) const;

 private:
  SttSessionTimings timings_;
};

inline constexpr SttSessionRunner run_stt_session{};

}  // namespace parlevo::audio
