#pragma once
// The microphone of a capture session: the system's default input device, captured onto the
// session's `interviewer` channel.

#include <memory>

#include "audio/capture/capture_thread.hpp"

namespace parlevo::audio {

extern const CaptureSource microphone_source;

// The body of a session's microphone thread.
class MicrophoneCapture : public CaptureThread {
 public:
  explicit MicrophoneCapture(std::shared_ptr<AudioDeviceLibrary> library)
      : CaptureThread(microphone_source, std::move(library)) {}
};

}  // namespace parlevo::audio
