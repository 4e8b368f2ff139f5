#pragma once
// The step between a session's two capture threads and its speaker channels while echo
// cancellation runs. The capture threads send their chunks to the stage instead of the speaker
// channels, exactly as they would send them there; the stage passes the system audio on to the
// `candidate` channel unchanged and, as the far end, to the canceller, and sends the microphone's
// audio, cleaned of the system audio's echo, on to the `interviewer` channel.
//
// The stage is two coroutines on the session's executor, one per source, woken by their channels
// only when chunks come, and the canceller cleans the microphone's audio within them: it adds no
// thread and no timer to the audio path.
//
// When the system audio's channel closes before any of its audio came (its device could not be
// opened), the stage cancels nothing: it passes the microphone's chunks on unchanged, as if it
// were not there.

#include <boost/asio/any_io_executor.hpp>

#include "audio/session/capture_types.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

// Starts the stage on `executor`, which owns `interviewer` and `candidate` and releases each once
// its source's channel has closed and been drained. Logs once whether cancellation runs ("Echo
// cancellation: on", or "Echo cancellation: off (system audio failed)" or "... (microphone
// ended)" for the channel that closed before the system audio started). Fails when the canceller
// cannot be set up; the caller then connects the threads to the speaker channels itself. When
// `activity` tells that a capture thread moved to another device, the canceller looks for the
// echo afresh.
Expected<CaptureStageInputs> start_echo_cancelling_stage(boost::asio::any_io_executor executor,
                                                         const ChunkSender& interviewer,
                                                         const ChunkSender& candidate,
                                                         const SessionActivity& activity);

}  // namespace parlevo::audio
