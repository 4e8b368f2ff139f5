#pragma once
// The audio device library of the platform the program is built for.

#include <memory>

#include "audio/capture/audio_device.hpp"

namespace parlevo::audio {

std::shared_ptr<AudioDeviceLibrary> make_platform_audio_device_library();

}  // namespace parlevo::audio
