#pragma once
// The audio device library on PulseAudio. Devices are the server's sources: the default input
// device is the server's default source, and a device's display name is its source's
// description. Monitor sources, the capture side of output devices (sinks), offer no input: they
// are never the microphone and never listed. The default output's monitor is the monitor source
// of the server's default sink, as it is when asked for.
//
// Every query opens its own connection to the server, which the devices and streams made from it
// share, so the library holds no connection while idle and works with a server that started
// after it.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/capture/audio_device.hpp"

namespace parlevo::audio {

// How much captured audio the server gathers before it hands it over to a record stream (a whole
// number of blocks of the conversion's length fits in it; see the stream for why this value).
inline constexpr std::chrono::milliseconds pulse_capture_fragment{100};

class PulseAudioDeviceLibrary final : public AudioDeviceLibrary {
 public:
  std::unique_ptr<AudioDevice> default_input_device() override;
  Expected<std::vector<std::unique_ptr<AudioDevice>>> devices() override;
  Expected<std::unique_ptr<AudioDevice>> default_output_monitor() override;

 private:
  // Taken while one of this library's connections is being set up.
  std::mutex connecting_;
};

}  // namespace parlevo::audio
