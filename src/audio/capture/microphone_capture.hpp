#pragma once
// The microphone of a capture session: opens the default input device in its own format, streams
// every block through the conversion onto the session's `interviewer` channel, and keeps the
// stream open while the session is active.

#include <chrono>
#include <memory>

#include "audio/capture/audio_device.hpp"
#include "audio/session/capture_types.hpp"
#include "lib/app_handle.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

inline constexpr std::chrono::milliseconds session_poll_interval{50};

// Runs the whole capture on the calling thread. Returns once the stream has been torn down after
// the session was seen inactive, or at the first failure. `chunks` is released on every path, and
// before this returns.
Status capture_microphone(AudioDeviceLibrary& library, ChunkSender chunks, const AppHandle& app,
                          const SessionActivity& activity,
                          std::chrono::milliseconds poll_interval = session_poll_interval);

// The body of a session's microphone thread: captures, and reports a failure with a log line
// and the `capture-error` event.
class MicrophoneCapture {
 public:
  explicit MicrophoneCapture(std::shared_ptr<AudioDeviceLibrary> library,
                             std::chrono::milliseconds poll_interval = session_poll_interval)
      : library_(std::move(library)), poll_interval_(poll_interval) {}

  void operator()(AppHandle app, ChunkSender chunks, SessionActivity activity) const;

 private:
  std::shared_ptr<AudioDeviceLibrary> library_;
  std::chrono::milliseconds poll_interval_;
};

}  // namespace parlevo::audio
