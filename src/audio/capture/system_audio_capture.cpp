#include "audio/capture/system_audio_capture.hpp"

namespace parlevo::audio {

const CaptureSource system_audio_source{
    .label = "System audio",
    .format_noun = "system audio",
    .started_event = "system-audio-started",
    .find_device = [](AudioDeviceLibrary& library) { return library.default_output_monitor(); },
};

}  // namespace parlevo::audio
