/*
 * Builds the page's device list from the library's enumeration, one JSON entry per input device,
 * releasing each device handle as soon as the loop has read it.
 */
#include "audio/capture/device_listing.hpp"

namespace parlevo::audio {

Expected<nlohmann::json> list_audio_devices(AudioDeviceLibrary& library) {
  auto devices = library.devices();
  if (!devices)
    return fail(devices.error());

  auto result = nlohmann::json::array();
  for (std::unique_ptr<AudioDevice>& device : *devices) {
    if (device->offers_input()) {
      if (Expected<std::string> name = device->display_name()) {
        // A failed format read still keeps the device, with null sampleRate and channels.
        const Expected<DeviceFormat> format = device->default_input_format();
        result.push_back({
            {"name", std::move(*name)},
            {"sampleRate", format ? nlohmann::json(format->sample_rate) : nlohmann::json()},
            {"channels", format ? nlohmann::json(format->channels) : nlohmann::json()},
        });
      }
    }
    device.reset();
  }
  return result;
}

}  // namespace parlevo::audio
