// The system-audio thread against the in-memory audio library: what it records, and how it
// fails.

#include "audio/capture/system_audio_capture.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture/conversion.hpp"
#include "capture_run.hpp"
#include "memory_audio_device.hpp"
#include "support/recorders.hpp"

namespace parlevo::audio {
namespace {

using namespace std::chrono_literals;
using testing::CaptureRun;
using testing::MemoryAudioDeviceLibrary;
using testing::MemoryDeviceConfig;
using testing::StreamError;

// The monitor the fixture installs: 44.1 kHz, two channels of 16-bit integers, with offers_input
// false.
MemoryDeviceConfig monitor_of_speakers() {
  MemoryDeviceConfig monitor;
  monitor.name = std::string("Monitor of Speakers");
  monitor.format = DeviceFormat{44100, 2, DeviceSampleFormat::i16};
  monitor.offers_input = false;
  return monitor;
}

// Each test gets the in-memory library with that monitor on the default output and a default
// microphone beside it. The microphone probe's built count of zero then shows that the thread
// opened only the monitor.
class SystemAudioCaptureTest : public testing::CaptureThreadTest {
 protected:
  SystemAudioCaptureTest() {
    library->output_monitor = monitor_of_speakers();
    // A microphone that must never be what the system audio records.
    library->default_device.emplace();
  }

  // Runs the thread on the fixture's library; the returned run reports whether and when the thread
  // has finished.
  std::unique_ptr<CaptureRun> start() { return run(SystemAudioCapture(library)); }
};

TEST_F(SystemAudioCaptureTest, RecordsTheOutputsMonitorConvertedUntilTheSessionEnds) {
  // 441 stereo frames at 44 100 Hz: 10 ms, 160 samples at 16 kHz.
  std::vector<std::int16_t> block;
  // Each frame's channels, 1000 and 3000, mix to 2000, so the expected single chunk is 160 samples
  // of 2000.
  for (int frame = 0; frame < 441; ++frame)
    block.insert(block.end(), {1000, 3000});
  // The script delivers the block and then a stream error.
  library->output_monitor->script = {block, StreamError{"Output removed"}};
  auto run = start();
  ASSERT_TRUE(library->monitor_probe->wait_script_done());
  ASSERT_TRUE(events->wait_for("capture-error"));
  // The stream error is reported as a capture-error, but the thread keeps running until the
  // session ends.
  EXPECT_FALSE(run->finished());
  // Ending the session lets the thread finish, close the channel and release the monitor's one
  // stream.
  activity.end();
  ASSERT_TRUE(run->wait_finished());

  EXPECT_EQ(log->messages(),
            (std::vector<std::string>{"INFO System audio device: Monitor of Speakers",
                                      "INFO System audio config: 44100Hz 2ch I16",
                                      "ERROR System audio stream error: Output removed"}));
  ASSERT_EQ(events->names(), (std::vector<std::string>{"system-audio-started", "capture-error"}));
  EXPECT_EQ(events->events()[0].payload_text, R"({"device":"Monitor of Speakers"})");
  EXPECT_EQ(events->events()[1].payload_text, R"({"error":"System audio: Output removed"})");

  const auto chunk = channel.receiver.try_receive();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, encode_chunk(std::vector<std::int16_t>(160, 2000)));
  EXPECT_TRUE(channel.receiver.closed());
  // The microphone probe built no stream, so the default microphone was never opened.
  EXPECT_EQ(library->probe->built, 0) << "the microphone was opened";
  EXPECT_EQ(library->monitor_probe->released, 1);
}

// arrange alters the library before the thread starts. error is the text expected after both the
// log's and the event's prefixes. streams_built is how many monitor streams are built, and later
// released, before the failure.
struct SystemAudioFailureCase {
  std::string name;
  std::function<void(MemoryAudioDeviceLibrary& library)> arrange;
  std::string error;
  int streams_built;
};

class SystemAudioFailure : public SystemAudioCaptureTest,
                           public ::testing::WithParamInterface<SystemAudioFailureCase> {};

TEST_P(SystemAudioFailure, ReportsTheErrorAndClosesTheChannel) {
  const SystemAudioFailureCase& c = GetParam();
  c.arrange(*library);

  // The session stays active: a failure must end the thread on its own.
  auto run = start();
  // The thread must finish without activity.end being called.
  ASSERT_TRUE(run->wait_finished());

  const auto messages = log->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "ERROR System audio capture error: " + c.error);
  ASSERT_EQ(events->names(), std::vector<std::string>{"capture-error"});
  EXPECT_EQ(events->events()[0].payload_text,
            nlohmann::json({{"error", "System audio: " + c.error}}).dump());
  EXPECT_TRUE(channel.receiver.closed());
  EXPECT_EQ(channel.receiver.queued(), 0u);
  EXPECT_EQ(library->monitor_probe->built, c.streams_built);
  EXPECT_EQ(library->monitor_probe->released, c.streams_built);
  // Started stays zero in every case, even when a stream was built and its start was refused.
  EXPECT_EQ(library->monitor_probe->started, 0);
  EXPECT_EQ(library->probe->built, 0) << "the microphone was opened";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemAudioFailure,
    ::testing::Values(
        SystemAudioFailureCase{"no_output_device",
                               [](auto& library) { library.output_monitor.reset(); },
                               "No output device found", 0},
        SystemAudioFailureCase{"output_without_monitor",
                               [](auto& library) {
                                 // With no output monitor but a monitor_failure set, the library's
                                 // message is reported instead of "No output device found".
                                 library.output_monitor.reset();
                                 library.monitor_failure = "The default output has no monitor";
                               },
                               "The default output has no monitor", 0},
        SystemAudioFailureCase{
            "unsupported_format",
            [](auto& library) {
              // 32-bit integer samples are not a format the thread converts, so it refuses before
              // building any stream.
              library.output_monitor->format = DeviceFormat{48000, 2, DeviceSampleFormat::i32};
            },
            "Unsupported system audio sample format: I32", 0},
        SystemAudioFailureCase{
            "monitor_cannot_be_opened",
            [](auto& library) { library.output_monitor->build_failure = "No such entity"; },
            "No such entity", 0},
        SystemAudioFailureCase{
            "monitor_cannot_be_started",
            [](auto& library) { library.output_monitor->start_failure = "Stream refused"; },
            "Stream refused", 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace parlevo::audio
