// A capture session with both of its sources, the microphone and the system's audio output, on
// the in-memory audio library: each feeds its own speaker's channel, and neither's failure
// touches the other.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio/capture/conversion.hpp"
#include "audio/capture/microphone_capture.hpp"
#include "audio/capture/system_audio_capture.hpp"
#include "audio/session/capture_controller.hpp"
#include "memory_audio_device.hpp"
#include "support/capture_threads.hpp"
#include "support/recorders.hpp"

namespace parlevo::audio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using parlevo::testing::RecordingEventSink;
using parlevo::testing::RecordingLog;
using testing::MemoryAudioDeviceLibrary;
using testing::MemoryDeviceConfig;

// What one speaker's speech-to-text session saw of its channel.
struct SpeakerSeen {
  std::atomic<int> chunks{0};
  std::atomic<bool> closed_before_stop{false};
  std::atomic<bool> ended{false};
};

class CaptureSourcesSessionTest : public ::testing::Test {
 protected:
  CaptureSourcesSessionTest() {
    MemoryDeviceConfig& microphone = library->default_device.emplace();
    microphone.name = std::string("Desk Microphone");
    microphone.format = DeviceFormat{16000, 1, DeviceSampleFormat::i16};
    microphone.script.assign(3, std::vector<std::int16_t>(160, 7));
    MemoryDeviceConfig& monitor = library->output_monitor.emplace();
    monitor.name = std::string("Monitor of Speakers");
    monitor.format = DeviceFormat{48000, 2, DeviceSampleFormat::f32};
    monitor.offers_input = false;
    monitor.script.assign(2, std::vector<float>(960, 0.5f));
  }

  ~CaptureSourcesSessionTest() override {
    if (controller.is_recording())
      std::ignore = controller.stop_capture();
    EXPECT_TRUE(events->wait_for("capture-stopped", started_sessions));
    // The capture threads end shortly after their session: they release their channel ends
    // before the runtime that the channels' executors belong to goes.
    EXPECT_TRUE(capture_threads->wait_until_none(20s));
    runtime.join();
  }

  void start(const json& config = json::object()) {
    ASSERT_TRUE(controller.start_capture(7, config).ok());
    ++started_sessions;
  }

  // Waits until `condition` holds: the sessions drain their channels at their own pace.
  static bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  void stop_and_wait() {
    ASSERT_TRUE(controller.stop_capture().ok());
    ASSERT_TRUE(events->wait_for("capture-stopped", started_sessions));
    ASSERT_TRUE(interviewer.ended && candidate.ended);
  }

  CaptureServices services() {
    return {
        parlevo::testing::counted(MicrophoneCapture(library), capture_threads),
        [this](SttSessionInputs in) -> boost::asio::awaitable<Status> {
          SpeakerSeen& seen = in.speaker == interviewer_label ? interviewer : candidate;
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
          for (;;) {
            while (in.chunks.try_receive())
              ++seen.chunks;
            const bool stopped = in.stop.poll().has_value();
            // The stop ends the capture threads a moment before its notice reaches this
            // session, so a channel closed by the stop can be seen here first; only one closed
            // while the controller still records was closed before the stop.
            if (in.chunks.closed() && in.chunks.queued() == 0 && !stopped &&
                controller.is_recording())
              seen.closed_before_stop = true;
            if (stopped)
              break;
            timer.expires_after(2ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
          seen.ended = true;
          co_return Status{};
        },
        parlevo::testing::counted(SystemAudioCapture(library), capture_threads),
        // No echo cancellation: each source's blocks reach its channel as they are converted.
        {},
    };
  }

  std::shared_ptr<RecordingLog> log = RecordingLog::install();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<MemoryAudioDeviceLibrary> library = std::make_shared<MemoryAudioDeviceLibrary>();
  SpeakerSeen interviewer;
  SpeakerSeen candidate;
  std::shared_ptr<parlevo::testing::CaptureThreadCount> capture_threads =
      std::make_shared<parlevo::testing::CaptureThreadCount>();
  boost::asio::thread_pool runtime{2};
  CaptureController controller{runtime.get_executor(), AppHandle(events), services(),
                               "https://stt.example.com"};
  std::size_t started_sessions = 0;
};

TEST_F(CaptureSourcesSessionTest, EachSourceFeedsOnlyItsOwnSpeaker) {
  start();
  EXPECT_EQ(events->named("capture-started").at(0).payload_text,
            R"({"mic":true,"systemAudio":true})");
  ASSERT_TRUE(library->probe->wait_script_done());
  ASSERT_TRUE(library->monitor_probe->wait_script_done());
  ASSERT_TRUE(events->wait_for("mic-started"));
  ASSERT_TRUE(events->wait_for("system-audio-started"));
  ASSERT_TRUE(eventually([&] { return interviewer.chunks == 3 && candidate.chunks == 2; }));
  stop_and_wait();

  EXPECT_EQ(events->named("system-audio-started").at(0).payload_text,
            R"({"device":"Monitor of Speakers"})");
  EXPECT_EQ(interviewer.chunks, 3);
  EXPECT_EQ(candidate.chunks, 2);
  EXPECT_FALSE(interviewer.closed_before_stop);
  EXPECT_FALSE(candidate.closed_before_stop);
  EXPECT_TRUE(events->named("capture-error").empty());
}

// One source fails to open: its channel closes at once, and the other goes on untouched.
struct OneSourceFails {
  std::string name;
  std::function<void(MemoryAudioDeviceLibrary& library)> break_source;
  std::string error;
  bool microphone_fails;
};

class CaptureSourceFailure : public CaptureSourcesSessionTest,
                             public ::testing::WithParamInterface<OneSourceFails> {};

TEST_P(CaptureSourceFailure, LeavesTheOtherSourceRunning) {
  const OneSourceFails& c = GetParam();
  c.break_source(*library);
  start();
  ASSERT_TRUE(events->wait_for("capture-error"));
  const SpeakerSeen& failed = c.microphone_fails ? interviewer : candidate;
  const SpeakerSeen& running = c.microphone_fails ? candidate : interviewer;
  const int running_chunks = c.microphone_fails ? 2 : 3;
  ASSERT_TRUE(
      eventually([&] { return failed.closed_before_stop && running.chunks == running_chunks; }));
  EXPECT_TRUE(controller.is_recording());
  stop_and_wait();

  EXPECT_EQ(events->named("capture-error").at(0).payload["error"], c.error);
  EXPECT_EQ(failed.chunks, 0);
  EXPECT_FALSE(running.closed_before_stop);
  EXPECT_EQ(running.chunks, running_chunks);
  EXPECT_EQ(events->named(c.microphone_fails ? "system-audio-started" : "mic-started").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureSourceFailure,
    ::testing::Values(
        OneSourceFails{"no_output_device", [](auto& library) { library.output_monitor.reset(); },
                       "System audio: No output device found", false},
        OneSourceFails{"monitor_cannot_be_opened",
                       [](auto& library) { library.output_monitor->build_failure = "Busy"; },
                       "System audio: Busy", false},
        OneSourceFails{"no_microphone", [](auto& library) { library.default_device.reset(); },
                       "Mic: No input device found", true}),
    [](const auto& info) { return info.param.name; });

// The `systemAudio` switch: on by default; off, the session is what it was without system audio.
struct SwitchCase {
  std::string name;
  json config;
  bool system_audio;
};

class SystemAudioSwitch : public CaptureSourcesSessionTest,
                          public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SystemAudioSwitch, DecidesWhetherTheCandidateChannelIsFed) {
  const SwitchCase& c = GetParam();
  start(c.config);
  const std::string expected =
      c.system_audio ? R"({"mic":true,"systemAudio":true})" : R"({"mic":true,"systemAudio":false})";
  EXPECT_EQ(events->named("capture-started").at(0).payload_text, expected);
  const int candidate_chunks = c.system_audio ? 2 : 0;
  ASSERT_TRUE(eventually([&] {
    return interviewer.chunks == 3 && candidate.chunks == candidate_chunks &&
           candidate.closed_before_stop == !c.system_audio;
  }));
  stop_and_wait();

  EXPECT_EQ(interviewer.chunks, 3);
  EXPECT_EQ(candidate.chunks, candidate_chunks);
  // Switched off, the candidate channel is closed and empty from the start, and no output is
  // opened.
  EXPECT_EQ(candidate.closed_before_stop, !c.system_audio);
  EXPECT_EQ(library->monitor_probe->built, c.system_audio ? 1 : 0);
  EXPECT_EQ(events->named("system-audio-started").size(), c.system_audio ? 1u : 0u);
  EXPECT_TRUE(events->named("capture-error").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemAudioSwitch,
                         ::testing::Values(SwitchCase{"absent", json::object(), true},
                                           SwitchCase{"false", {{"systemAudio", false}}, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace parlevo::audio
