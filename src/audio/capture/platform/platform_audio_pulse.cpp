/*
 * Picks PulseAudio as this platform's audio device library; both factories return a shared
 * PulseAudioDeviceLibrary.
 */
#include "audio/capture/platform/platform_audio.hpp"

#include <utility>

#include "audio/capture/platform/pulse_audio_device.hpp"

namespace parlevo::audio {

std::shared_ptr<AudioDeviceLibrary> make_platform_audio_device_library(
    AudioLibraryExecutor executor) {
  return std::make_shared<PulseAudioDeviceLibrary>(std::move(executor));
}

// Without an executor, the library runs its connections on an io_context thread of its own.
std::shared_ptr<AudioDeviceLibrary> make_platform_audio_device_library() {
  return std::make_shared<PulseAudioDeviceLibrary>();
}

}  // namespace parlevo::audio
