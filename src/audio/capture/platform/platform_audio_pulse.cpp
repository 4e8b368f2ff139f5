#include "audio/capture/platform/platform_audio.hpp"

#include "audio/capture/platform/pulse_audio_device.hpp"

namespace parlevo::audio {

std::shared_ptr<AudioDeviceLibrary> make_platform_audio_device_library() {
  return std::make_shared<PulseAudioDeviceLibrary>();
}

}  // namespace parlevo::audio
