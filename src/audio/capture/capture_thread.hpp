#pragma once
// The capture thread of one audio source of a session: opens the source's device in its own
// format, streams every block through the conversion onto the session channel it was given, and
// keeps capturing while the session is active. It follows the source's device as the sound server
// moves it (the user plugs in a headset, picks another output), moves on to a replacement when the
// device goes away, and resumes by itself when a device comes back after none was there or the
// sound server was gone. The microphone and the system's audio output run the same routine; a
// CaptureSource holds what tells them apart.

#include <chrono>
#include <memory>
#include <string_view>

#include "audio/capture/audio_device.hpp"
#include "audio/session/capture_types.hpp"
#include "lib/app_handle.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

struct CaptureSource {
  // Starts the source's log lines ("Mic device: ...") and its capture-error text ("Mic: ...").
  std::string_view label;
  // Names the source in the text of a refused sample format ("Unsupported mic sample format").
  std::string_view format_noun;
  // Emitted with {"device": <display name>} once the stream runs.
  std::string_view started_event;
  // Finds the source's device; the failure text is what the page is told.
  Expected<std::unique_ptr<AudioDevice>> (*find_device)(AudioDeviceLibrary& library);
  // Emitted with {"device", "state"} when the source's state changes while it captures ("muted",
  // "silent", "ok"); empty for a source whose silence is nothing to tell.
  std::string_view state_event;
};

// How long a source must deliver nothing but zeros (or nothing at all, as a suspended device
// does) before it counts as silent.
inline constexpr std::chrono::seconds silence_before_telling{5};
// How often a source that lost its sound server looks for it again.
inline constexpr std::chrono::seconds sound_server_retry{1};

// The body of a session's capture thread for one source: captures, and reports a failure with a
// log line and the `capture-error` event.
class CaptureThread {
 public:
  CaptureThread(const CaptureSource& source, std::shared_ptr<AudioDeviceLibrary> library)
      : source_(&source), library_(std::move(library)) {}

  void operator()(AppHandle app, ChunkSender chunks, SessionActivity activity) const;

 private:
  const CaptureSource* source_;
  std::shared_ptr<AudioDeviceLibrary> library_;
};

}  // namespace parlevo::audio
