#pragma once
// One speaker's speech-to-text session: connects to the proxy, starts the reader and uploads
// the speaker's audio until the capture session stops.

#include <boost/asio/awaitable.hpp>

#include "audio/session/capture_controller.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

// Run it on a strand: the session and its reader share that strand and the connection.
// Fails with one line of text when the request cannot be built or the connection cannot be
// made; ends with success once stopped, or silently when sending fails. Never retries.
boost::asio::awaitable<Status> run_stt_session(SttSessionInputs inputs);

}  // namespace parlevo::audio
