/*
 * Checks that list_audio_devices reads an in-memory device library and returns a JSON array of
 * input devices, or the library's enumeration error. Each test fills the library's device list,
 * calls the listing once, and compares the whole dump or the error text.
 */
#include "audio/capture/device_listing.hpp"

#include <gtest/gtest.h>

#include "memory_audio_device.hpp"

namespace parlevo::audio {
namespace {

using testing::MemoryAudioDeviceLibrary;
using testing::MemoryDeviceConfig;

// Sets only the name and default format; every other field keeps the config's default, which a
// test overrides where a device must differ.
MemoryDeviceConfig device(std::string name, DeviceFormat format) {
  MemoryDeviceConfig config;
  config.name = std::move(name);
  config.format = format;
  return config;
}

TEST(ListAudioDevices, ListsCaptureDevicesInOrderWithTheirDefaultConfiguration) {
  MemoryAudioDeviceLibrary library;
  library.all_devices.push_back(device("Headset", {48000, 2, DeviceSampleFormat::f32}));

  MemoryDeviceConfig speakers = device("Speakers", {48000, 2, DeviceSampleFormat::f32});
  speakers.offers_input = false;
  library.all_devices.push_back(speakers);

  MemoryDeviceConfig nameless = device("", {44100, 1, DeviceSampleFormat::i16});
  // A failed name drops the device from the listing altogether, so no entry for it appears below.
  nameless.name = fail("Name unavailable");
  library.all_devices.push_back(nameless);

  MemoryDeviceConfig unconfigured = device("Line in", {});
  // A failed default format still lists the device, with null channels and sample rate.
  unconfigured.format = fail("No default configuration");
  library.all_devices.push_back(unconfigured);

  // Listed as it is: the listing refuses no format; capture does.
  library.all_devices.push_back(device("Webcam", {16000, 1, DeviceSampleFormat::u8}));

  const Expected<nlohmann::json> listed = list_audio_devices(library);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Keys come out alphabetically because nlohmann::json keeps object keys sorted; entries follow
  // the library's order.
  EXPECT_EQ(listed->dump(), R"([{"channels":2,"name":"Headset","sampleRate":48000},)"
                            R"({"channels":null,"name":"Line in","sampleRate":null},)"
                            R"({"channels":1,"name":"Webcam","sampleRate":16000}])");
  EXPECT_EQ(library.probe->built, 0);
}

TEST(ListAudioDevices, NoCaptureDeviceGivesAnEmptyList) {
  MemoryAudioDeviceLibrary library;
  MemoryDeviceConfig speakers;
  speakers.offers_input = false;
  library.all_devices.push_back(speakers);

  const Expected<nlohmann::json> listed = list_audio_devices(library);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->dump(), "[]");
}

TEST(ListAudioDevices, EnumerationFailureIsTheLibrarysDescription) {
  MemoryAudioDeviceLibrary library;
  library.all_devices.push_back(device("Headset", {48000, 2, DeviceSampleFormat::f32}));
  // Enumeration fails even with a device present, and the error text is passed through unchanged.
  library.enumeration_failure = "Connection refused";

  const Expected<nlohmann::json> listed = list_audio_devices(library);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "Connection refused");
}

}  // namespace
}  // namespace parlevo::audio
