/*
 * Tests MicrophoneCapture against the in-memory device library. Each test arranges the default
 * device's format, script or failure, then starts capture on a thread through CaptureRun. It waits
 * for the script to be played or the run to end, and ends the session where needed. It then checks
 * the log lines, the events sent to the page, the chunks queued on the channel and the probe's
 * stream counts. Setup failures are run as one parameterized test over a table of cases.
 */
#include "audio/capture/microphone_capture.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
using testing::MemoryDeviceConfig;
using testing::StreamError;

class MicrophoneCaptureTest : public testing::CaptureThreadTest {
 protected:
  // Every test starts with a default device of MemoryDeviceConfig's defaults: "Memory microphone",
  // 48000 Hz, two channels, f32.
  MicrophoneCaptureTest() { library->default_device.emplace(); }

  std::unique_ptr<CaptureRun> start() { return run(MicrophoneCapture(library)); }

  std::vector<AudioChunk> queued_chunks() {
    std::vector<AudioChunk> chunks;
    // try_receive drains what is queued without blocking, so call this only after the run has
    // finished.
    while (auto chunk = channel.receiver.try_receive())
      chunks.push_back(std::move(*chunk));
    return chunks;
  }
};

struct FailureCase {
  std::string name;
  std::function<void(std::optional<MemoryDeviceConfig>& device)> arrange;
  std::string error;
  std::vector<std::string> log_before_error;  // the info lines before the error line
  // Streams expected to be built, and thus released. Only the start failure builds one.
  int streams_built;
};

class MicrophoneFailure : public MicrophoneCaptureTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MicrophoneFailure, ReportsTheErrorAndClosesTheChannel) {
  const FailureCase& c = GetParam();
  c.arrange(library->default_device);

  // The session stays active: a failure must end the thread on its own.
  auto run = start();
  // The wait is asserted so that a case which does not end on its own fails instead of blocking
  // the test.
  ASSERT_TRUE(run->wait_finished());

  std::vector<std::string> expected_log = c.log_before_error;
  // The log line and the event payload carry the same error text under different prefixes.
  expected_log.push_back("ERROR Mic capture error: " + c.error);
  EXPECT_EQ(log->messages(), expected_log);
  ASSERT_EQ(events->names(), std::vector<std::string>{"capture-error"});
  EXPECT_EQ(events->events()[0].payload_text,
            nlohmann::json({{"error", "Mic: " + c.error}}).dump());

  EXPECT_TRUE(channel.receiver.closed());
  EXPECT_EQ(channel.receiver.queued(), 0u);
  // In every case, released equals built and started stays 0. The memory stream counts a start
  // only after a start succeeds, and every built stream has been destroyed by the time the run
  // finishes.
  EXPECT_EQ(library->probe->built, c.streams_built);
  EXPECT_EQ(library->probe->released, c.streams_built);
  EXPECT_EQ(library->probe->started, 0);
}

// Logged once the device name has been read. Cases that fail earlier, with no device or an
// unreadable name, expect no info lines at all.
const std::string device_line = "INFO Mic device: Memory microphone";

INSTANTIATE_TEST_SUITE_P(
    Cases, MicrophoneFailure,
    ::testing::Values(
        FailureCase{"no_input_device",
                    [](auto& device) { device.reset(); },
                    "No input device found",
                    {},
                    0},
        FailureCase{"name_unreadable",
                    [](auto& device) { device->name = fail("Device was unplugged"); },
                    "Device was unplugged",
                    {},
                    0},
        FailureCase{"configuration_unreadable",
                    [](auto& device) { device->format = fail("No default configuration"); },
                    "No default configuration",
                    {device_line},
                    0},
        FailureCase{"unsigned_8_bit",
                    [](auto& device) {
                      // Unsupported sample formats are rejected after the config line is logged
                      // and before any stream is built.
                      device->format = DeviceFormat{48000, 2, DeviceSampleFormat::u8};
                    },
                    "Unsupported mic sample format: U8",
                    {device_line, "INFO Mic config: 48000Hz 2ch U8"},
                    0},
        FailureCase{"float_64_bit",
                    [](auto& device) {
                      device->format = DeviceFormat{44100, 1, DeviceSampleFormat::f64};
                    },
                    "Unsupported mic sample format: F64",
                    {device_line, "INFO Mic config: 44100Hz 1ch F64"},
                    0},
        FailureCase{"zero_hertz",
                    [](auto& device) {
                      // A zero rate or zero channel count is rejected at the same point as an
                      // unsupported format.
                      device->format = DeviceFormat{0, 2, DeviceSampleFormat::f32};
                    },
                    "Unsupported mic config: 0Hz 2ch",
                    {device_line, "INFO Mic config: 0Hz 2ch F32"},
                    0},
        FailureCase{"zero_channels",
                    [](auto& device) {
                      device->format = DeviceFormat{48000, 0, DeviceSampleFormat::i16};
                    },
                    "Unsupported mic config: 48000Hz 0ch",
                    {device_line, "INFO Mic config: 48000Hz 0ch I16"},
                    0},
        FailureCase{"stream_cannot_be_built",
                    [](auto& device) { device->build_failure = "Device busy"; },
                    "Device busy",
                    {device_line, "INFO Mic config: 48000Hz 2ch F32"},
                    0},
        FailureCase{"stream_cannot_be_started",
                    [](auto& device) { device->start_failure = "Stream refused to start"; },
                    "Stream refused to start",
                    {device_line, "INFO Mic config: 48000Hz 2ch F32"},
                    1}),
    [](const auto& info) { return info.param.name; });

std::vector<float> constant_block(std::size_t samples, float value) {
  return std::vector<float>(samples, value);
}

TEST_F(MicrophoneCaptureTest, StreamsFloatStereoAsConvertedChunksUntilTheSessionEnds) {
  // At 48 kHz stereo, 960 floats are 480 frames, or 10 ms, which the expected chunks show as 160
  // samples at 16 kHz mono. The expected values equal the float times 32767 truncated toward zero:
  // 0.5 gives 16383 and -0.25 gives -8191. The empty block still yields an empty chunk, and the
  // odd 7-float block yields a single sample.
  library->default_device->script = {constant_block(960, 0.5f), constant_block(960, -0.25f),
                                     std::vector<float>{}, constant_block(7, 1.0f)};
  auto run = start();
  ASSERT_TRUE(library->probe->wait_script_done());
  // The script has been played, but capture keeps running while the session is active.
  EXPECT_FALSE(run->finished());

  activity.end();
  ASSERT_TRUE(run->wait_finished());

  EXPECT_EQ(log->messages(),
            (std::vector<std::string>{device_line, "INFO Mic config: 48000Hz 2ch F32"}));
  ASSERT_EQ(events->names(), std::vector<std::string>{"mic-started"});
  EXPECT_EQ(events->events()[0].payload_text, R"({"device":"Memory microphone"})");

  const std::vector<AudioChunk> chunks = queued_chunks();
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], encode_chunk(std::vector<std::int16_t>(160, 16383)));
  EXPECT_EQ(chunks[1], encode_chunk(std::vector<std::int16_t>(160, -8191)));
  EXPECT_TRUE(chunks[2].empty());
  EXPECT_EQ(chunks[3], encode_chunk(std::vector<std::int16_t>{32767}));
  EXPECT_TRUE(channel.receiver.closed());
  EXPECT_EQ(library->probe->released, 1);
}

TEST_F(MicrophoneCaptureTest, Captures16BitBlocksUnchangedAt16kMono) {
  library->default_device->format = DeviceFormat{16000, 1, DeviceSampleFormat::i16};
  // At 16 kHz mono i16, samples pass through unchanged as little-endian bytes: 1 becomes 01 00, -1
  // becomes ff ff and 0x1234 becomes 34 12.
  library->default_device->script = {std::vector<std::int16_t>{1, -1, 0x1234}};
  auto run = start();
  ASSERT_TRUE(library->probe->wait_script_done());
  activity.end();
  ASSERT_TRUE(run->wait_finished());

  EXPECT_TRUE(log->contains("INFO Mic config: 16000Hz 1ch I16"));
  EXPECT_EQ(queued_chunks(), (std::vector<AudioChunk>{{0x01, 0x00, 0xff, 0xff, 0x34, 0x12}}));
  EXPECT_TRUE(channel.receiver.closed());
}

TEST_F(MicrophoneCaptureTest, SessionAlreadyEndedStillStartsThenTearsDownAtOnce) {
  // Even with the session already over, the stream is built, started and announced with
  // mic-started before being released.
  activity.end();
  auto run = start();
  ASSERT_TRUE(run->wait_finished());

  EXPECT_EQ(events->names(), std::vector<std::string>{"mic-started"});
  EXPECT_EQ(library->probe->started, 1);
  EXPECT_EQ(library->probe->released, 1);
  EXPECT_TRUE(channel.receiver.closed());
}

TEST_F(MicrophoneCaptureTest, AStreamErrorIsLoggedAndToldToThePageAndTheSessionGoesOn) {
  library->default_device->script = {constant_block(960, 0.5f), StreamError{"Device unplugged"}};
  auto run = start();
  ASSERT_TRUE(library->probe->wait_script_done());
  // Waits for the event as well, so the check that the run is still going comes after the error
  // has been reported.
  ASSERT_TRUE(events->wait_for("capture-error"));
  EXPECT_FALSE(run->finished());

  activity.end();
  ASSERT_TRUE(run->wait_finished());

  EXPECT_EQ(log->messages(),
            (std::vector<std::string>{device_line, "INFO Mic config: 48000Hz 2ch F32",
                                      "ERROR Mic stream error: Device unplugged"}));
  // The channel stays open until the session ends, for a device that may come back.
  EXPECT_EQ(events->names(), (std::vector<std::string>{"mic-started", "capture-error"}));
  EXPECT_EQ(events->events()[1].payload_text, R"({"error":"Mic: Device unplugged"})");
  // Only the block before the error was queued.
  EXPECT_EQ(queued_chunks().size(), 1u);
  EXPECT_TRUE(channel.receiver.closed());
}

}  // namespace
}  // namespace parlevo::audio
