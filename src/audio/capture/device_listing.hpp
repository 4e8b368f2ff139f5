#pragma once
// The list of the machine's audio input devices that the page can ask for.

#include <nlohmann/json.hpp>

#include "audio/capture/audio_device.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

// The capture devices in the library's order, each as {"channels", "name", "sampleRate"} with
// the device's default input configuration (both numbers null when it cannot be read). Devices
// whose name cannot be read are left out. Fails, with no partial list, when the devices cannot
// be enumerated. Opens no stream.
Expected<nlohmann::json> list_audio_devices(AudioDeviceLibrary& library);

}  // namespace parlevo::audio
