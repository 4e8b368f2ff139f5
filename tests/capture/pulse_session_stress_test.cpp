// Session control with the real capture threads on a private PulseAudio daemon, under bursts of
// overlapping commands.

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "audio/capture/microphone_capture.hpp"
#include "audio/capture/platform/platform_audio.hpp"
#include "audio/capture/system_audio_capture.hpp"
#include "core/capture_doubles.hpp"
#include "private_pulse_server.hpp"
#include "support/capture_threads.hpp"
#include "support/recorders.hpp"

namespace parlevo::audio {
namespace {

using namespace std::chrono_literals;
using parlevo::testing::CaptureDoubles;
using parlevo::testing::CaptureThreadCount;
using parlevo::testing::counted;
using parlevo::testing::RecordingEventSink;
using parlevo::testing::RecordingLog;
using testing::PrivatePulseServer;

// How many bursts to fire. Every session that starts opens both of its streams, even one stopped
// before its threads got going, so a burst costs the sound server two streams per session. On
// PipeWire each new stream becomes a node of its graph that the session manager links before the
// server answers: some 15 ms a stream against under 1 ms on PulseAudio's daemon, and several times
// that on a busy machine. There, a few bursts are fired, so that the sessions' streams are all
// through well within the wait below; the same races of session control run in each burst. So
// they are in the instrumented builds, where setting up a connection to the server takes many
// times as long, and the connections are set up one at a time.
int burst_rounds() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr bool instrumented = true;
#else
  constexpr bool instrumented = false;
#endif
  return testing::on_pipewire() || instrumented ? 4 : 20;
}

// Bursts of start, stop and status calls fired at once from several threads, as a page that
// clicks faster than sessions open. Every session that started must get its microphone and its
// system audio: the source and the output exist all along.
TEST(PulseSessionStress, EverySessionOfABurstOpensBothSources) {
  PrivatePulseServer server({}, {{"silence", "Silent Microphone", 16000, 1}});
  const auto log = RecordingLog::install();
  const auto events = std::make_shared<RecordingEventSink>();
  const auto threads = std::make_shared<CaptureThreadCount>();
  CaptureDoubles doubles;
  CaptureServices services = doubles.services();
  // The sound server's client runs on the sessions' runtime, one thread as in the program.
  boost::asio::thread_pool runtime(1);
  const auto library = make_platform_audio_device_library(runtime.get_executor());
  services.microphone = counted(MicrophoneCapture(library), threads);
  services.system_audio = counted(SystemAudioCapture(library), threads);
  CaptureController controller(runtime.get_executor(), AppHandle(events), services,
                               "https://stt.example.com");

  const int rounds = burst_rounds();
  constexpr int callers = 8;
  constexpr int calls_per_caller = 25;  // 200 calls per burst
  std::atomic<int> started{0};
  std::mt19937 seeds(2024);
  for (int round = 0; round < rounds; ++round) {
    std::barrier all_ready(callers);
    std::vector<std::jthread> burst;
    for (int c = 0; c < callers; ++c)
      burst.emplace_back([&, seed = seeds()] {
        std::mt19937 random(seed);
        all_ready.arrive_and_wait();
        for (int i = 0; i < calls_per_caller; ++i) {
          switch (random() % 3) {
            case 0:
              started += controller.start_capture(i, nlohmann::json::object()).ok();
              break;
            case 1:
              std::ignore = controller.stop_capture();
              break;
            default:
              std::ignore = controller.is_recording();
          }
        }
      });
  }
  if (controller.is_recording()) {
    ASSERT_TRUE(controller.stop_capture().ok());
  }

  ASSERT_TRUE(threads->wait_until_none(60s));
  ASSERT_TRUE(doubles.wait_until_idle(30s));
  ASSERT_TRUE(events->wait_for("capture-stopped", started.load(), 30s));
  runtime.join();

  EXPECT_GT(started.load(), rounds);
  EXPECT_EQ(events->named("capture-stopped").size(), static_cast<std::size_t>(started.load()));
  EXPECT_EQ(events->named("mic-started").size(), static_cast<std::size_t>(started.load()))
      << server.daemon_log();
  EXPECT_EQ(events->named("system-audio-started").size(), static_cast<std::size_t>(started.load()));
  for (const auto& error : events->named("capture-error"))
    ADD_FAILURE() << error.payload_text;
  EXPECT_FALSE(controller.is_recording());
}

}  // namespace
}  // namespace parlevo::audio
