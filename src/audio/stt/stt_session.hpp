#pragma once
// One speaker's speech-to-text session: connects to the proxy, starts the reader and uploads
// the speaker's audio until the capture session stops. A connection lost mid-session is made
// again, so that a network blip costs a few seconds of audio rather than the rest of the
// interview.

#include <array>
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "audio/session/capture_controller.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

struct SttSessionTimings {
  // The pause before each attempt to connect again after the connection was lost; the session
  // gives up after the last one.
  std::array<std::chrono::milliseconds, 5> reconnect_delays{
      std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
      std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
      std::chrono::milliseconds(8000)};
  // A send that has not completed after this long means the proxy no longer reads: the
  // connection counts as lost.
  std::chrono::milliseconds send_stall_bound{10'000};
  // When the stop comes during a send, how long that send may still take before it is
  // abandoned along with the connection.
  std::chrono::milliseconds stop_send_grace{500};
};

// Runs one session; call it on a strand: the session and its reader share that strand and the
// connection. Fails with one line of text when the request cannot be built or the first
// connection cannot be made. Otherwise it ends with success once stopped: a lost connection is
// reported (a warning, and capture-error once reconnecting has failed) and the session then
// waits for the stop.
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
