/*
 * Describes the microphone as a capture source whose device lookup takes the library's default
 * input device.
 */
#include "audio/capture/microphone_capture.hpp"

namespace parlevo::audio {

const CaptureSource microphone_source{
    .label = "Mic",
    .format_noun = "mic",
    .started_event = "mic-started",
    .find_device = [](AudioDeviceLibrary& library) -> Expected<std::unique_ptr<AudioDevice>> {
      Expected<std::unique_ptr<AudioDevice>> device = library.default_input_device();
      // A lookup that succeeds but finds no device becomes a failure, while a failed lookup
      // returns its own error unchanged.
      if (device && !*device)
        return fail("No input device found");
      return device;
    },
    .state_event = "mic-state",
};

}  // namespace parlevo::audio
