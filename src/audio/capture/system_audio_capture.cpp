#include "audio/capture/system_audio_capture.hpp"

namespace parlevo::audio {

const CaptureSource system_audio_source{
    .label = "System audio",
    .format_noun = "system audio",
    .started_event = "system-audio-started",
    .find_device = [](AudioDeviceLibrary& library) { return library.default_output_monitor(); },
    // A silent output is what most of an interview sounds like: nothing to tell.
    .state_event = {},
};

}  // namespace parlevo::audio
