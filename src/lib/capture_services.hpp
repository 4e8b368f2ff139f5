#pragma once
// The platform's capture pieces that session control and the bridge are wired to.

#include <nlohmann/json.hpp>

#include "audio/session/capture_controller.hpp"
#include "lib/expected.hpp"

namespace parlevo {

audio::CaptureServices make_capture_services();
Expected<nlohmann::json> list_platform_audio_devices();

}  // namespace parlevo
