#pragma once
// The system's audio of a capture session: what the default output device plays (in a remote
// interview, the candidate's voice), captured from that output's monitor onto the session's
// `candidate` channel.

#include <memory>

#include "audio/capture/capture_thread.hpp"

namespace parlevo::audio {

extern const CaptureSource system_audio_source;

// The body of a session's system-audio thread.
class SystemAudioCapture : public CaptureThread {
 public:
  explicit SystemAudioCapture(std::shared_ptr<AudioDeviceLibrary> library)
      : CaptureThread(system_audio_source, std::move(library)) {}
};

}  // namespace parlevo::audio
