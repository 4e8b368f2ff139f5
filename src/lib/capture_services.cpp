#include "lib/capture_services.hpp"

namespace parlevo {

// Interim wiring until the microphone and the speech-to-text sessions land: the microphone
// releases its channel at once and each session waits for the stop order.
audio::CaptureServices make_capture_services() {
  return {
      [](AppHandle, audio::ChunkSender, audio::SessionActivity) {},
      [](audio::SttSessionInputs inputs) -> boost::asio::awaitable<Status> {
        co_await inputs.stop.wait();
        co_return Status{};
      },
  };
}

Expected<nlohmann::json> list_platform_audio_devices() {
  return nlohmann::json::array();
}

}  // namespace parlevo
