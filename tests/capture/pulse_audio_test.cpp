// The PulseAudio device library and the microphone thread on it, against a private daemon fed
// through pipe sources.

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audio/capture/device_listing.hpp"
#include "audio/capture/microphone_capture.hpp"
#include "audio/capture/platform/platform_audio.hpp"
#include "audio/capture/platform/pulse_audio_device.hpp"
#include "pcm.hpp"
#include "private_pulse_server.hpp"
#include "support/recorders.hpp"

namespace parlevo::audio {
namespace {

using namespace std::chrono_literals;
using parlevo::testing::RecordingEventSink;
using parlevo::testing::RecordingLog;
using testing::bytes_of;
using testing::is_fed_among_silence;
using testing::NoPulseServer;
using testing::on_pipewire;
using testing::PipeSource;
using testing::PrivatePulseServer;
using testing::samples_of;

const PipeSource pcm_microphone{"pcm_mic", "Test Microphone", "s16le", 16000, 1};
const PipeSource float_microphone{"float_mic", "Float Microphone", "float32le", 48000, 2};
const PipeSource wide_microphone{"wide_mic", "Wide Microphone", "s32le", 16000, 1};

// Runs the microphone thread on the platform's library while the test feeds the server.
class PulseCaptureTest : public ::testing::Test {
 protected:
  void start_capture() {
    capture_thread_ = std::thread(MicrophoneCapture(make_platform_audio_device_library()),
                                  AppHandle(events), std::move(channel.sender), activity);
  }

  void end_capture() {
    activity.end();
    if (capture_thread_.joinable())
      capture_thread_.join();
  }

  ~PulseCaptureTest() override { end_capture(); }

  // Takes chunks until `enough` says so, told the bytes taken or the chunks themselves, or until
  // nothing more arrives for `patience`; on PipeWire, whose sources never fall quiet, for 30 s
  // at the most.
  template <class Enough>
  std::vector<AudioChunk> receive_until(Enough enough, std::chrono::milliseconds patience = 10s) {
    std::vector<AudioChunk> chunks;
    std::size_t bytes = 0;
    const auto satisfied = [&] {
      if constexpr (std::is_invocable_v<Enough, std::size_t>)
        return enough(bytes);
      else
        return enough(chunks);
    };
    auto quiet_since = std::chrono::steady_clock::now();
    const auto deadline = quiet_since + 30s;
    while (!satisfied() && std::chrono::steady_clock::now() - quiet_since < patience &&
           std::chrono::steady_clock::now() < deadline) {
      if (auto chunk = channel.receiver.try_receive()) {
        bytes += chunk->size();
        chunks.push_back(std::move(*chunk));
        quiet_since = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return chunks;
  }

  static std::vector<std::uint8_t> joined(const std::vector<AudioChunk>& chunks) {
    std::vector<std::uint8_t> bytes;
    for (const auto& chunk : chunks)
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return bytes;
  }

  // Takes chunks until `fed` has arrived whole: exactly it on PulseAudio, and on PipeWire, whose
  // pipe source plays silence while nothing is written, it with silence around it.
  std::vector<AudioChunk> receive_fed(const std::vector<std::int16_t>& fed) {
    if (on_pipewire())
      return receive_until([&](const std::vector<AudioChunk>& chunks) {
        return is_fed_among_silence(samples_of(joined(chunks)), fed);
      });
    return receive_until([&](std::size_t bytes) { return bytes >= 2 * fed.size(); });
  }

  static bool delivered_as_fed(const std::vector<AudioChunk>& chunks,
                               const std::vector<std::int16_t>& fed) {
    const auto received = samples_of(joined(chunks));
    return on_pipewire() ? is_fed_among_silence(received, fed) : received == fed;
  }

  std::shared_ptr<RecordingLog> log = RecordingLog::install();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  boost::asio::io_context io;
  Channel<AudioChunk> channel = make_channel<AudioChunk>(io.get_executor(), 1000);
  SessionActivity activity;

 private:
  std::thread capture_thread_;
};

TEST_F(PulseCaptureTest, PcmMonoAt16kArrivesBitIdenticalInSmallBlocks) {
  PrivatePulseServer server({pcm_microphone, float_microphone});
  start_capture();
  ASSERT_TRUE(events->wait_for("mic-started")) << server.daemon_log();
  EXPECT_EQ(events->named("mic-started")[0].payload_text, R"({"device":"Test Microphone"})");

  std::vector<std::int16_t> speech(16000);  // one second
  for (std::size_t i = 0; i < speech.size(); ++i)
    speech[i] = static_cast<std::int16_t>(i * 7919);
  server.feed("pcm_mic", bytes_of(speech));

  const auto chunks = receive_fed(speech);
  EXPECT_TRUE(delivered_as_fed(chunks, speech));

  end_capture();
  EXPECT_TRUE(channel.receiver.closed());
  EXPECT_EQ(log->messages(), (std::vector<std::string>{"INFO Mic device: Test Microphone",
                                                       "INFO Mic config: 16000Hz 1ch I16"}));
}

TEST_F(PulseCaptureTest, FloatStereoAt48kArrivesConvertedAtExactly16kSamplesASecond) {
  PrivatePulseServer server({float_microphone, pcm_microphone});
  start_capture();
  ASSERT_TRUE(events->wait_for("mic-started")) << server.daemon_log();
  EXPECT_EQ(events->named("mic-started")[0].payload_text, R"({"device":"Float Microphone"})");

  // One second: 0.5 on the left, silence on the right, which averages to 16383 / 2.
  std::vector<float> frames;
  for (int i = 0; i < 48000; ++i)
    frames.insert(frames.end(), {0.5f, 0.0f});
  server.feed("float_mic", bytes_of(frames));

  const auto sounding = [](const std::vector<AudioChunk>& chunks) {
    const auto samples = samples_of(joined(chunks));
    return std::count_if(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; });
  };
  auto chunks = receive_until([&](const std::vector<AudioChunk>& chunks) {
    return sounding(chunks) >= (on_pipewire() ? 15900 : 16000);
  });
  const auto a_little_later = std::chrono::steady_clock::now() + 300ms;
  for (auto& late : receive_until(
           [&](std::size_t) { return std::chrono::steady_clock::now() > a_little_later; }))
    chunks.push_back(std::move(late));
  // Blocks of exactly 10 ms, each converted to 160 samples: nothing is lost between blocks.
  for (const auto& chunk : chunks)
    ASSERT_EQ(chunk.size(), 2u * 160);
  const auto samples = samples_of(joined(chunks));
  EXPECT_TRUE(log->contains("INFO Mic config: 48000Hz 2ch F32"));
  if (!on_pipewire()) {
    EXPECT_EQ(samples, std::vector<std::int16_t>(16000, 8191));
    return;
  }
  // PipeWire's graph runs at 16 kHz here: the source's 48 kHz are resampled to it, and again to
  // the 48 kHz that the stream asks for, so the level holds once the resamplers have settled, and
  // a second of sound still lasts a second, give or take the resamplers' edges.
  const auto first = std::find_if(samples.begin(), samples.end(), [](auto s) { return s != 0; });
  const auto last = std::find_if(samples.rbegin(), samples.rend(), [](auto s) { return s != 0; });
  const auto sound = std::vector<std::int16_t>(first, last.base());
  EXPECT_NEAR(static_cast<double>(sound.size()), 16000.0, 100.0);
  ASSERT_GT(sound.size(), 400u);
  for (std::size_t i = 200; i + 200 < sound.size(); ++i)
    ASSERT_NEAR(sound[i], 8191, 2) << "at " << i;
}

TEST_F(PulseCaptureTest, BlocksAreExactly10Milliseconds) {
  // A pipe source hands over whatever it reads at once; a silent source records in real time in
  // blocks as small as its recorders ask for, as a sound card does.
  PrivatePulseServer server({}, {{"silence", "Silence", 16000, 1}});
  start_capture();
  ASSERT_TRUE(events->wait_for("mic-started")) << server.daemon_log();

  const auto chunks = receive_until([](std::size_t bytes) { return bytes >= 2 * 16000 / 2; });
  ASSERT_FALSE(chunks.empty());
  for (const auto& chunk : chunks)
    ASSERT_EQ(chunk.size(), 2u * 160);
}

TEST_F(PulseCaptureTest, WideIntegerSourceIsCapturedAsFloat) {
  PrivatePulseServer server({wide_microphone});
  start_capture();
  ASSERT_TRUE(events->wait_for("mic-started")) << server.daemon_log();

  server.feed("wide_mic", bytes_of(std::vector<std::int32_t>(1600, 1 << 30)));  // 0.5
  const std::vector<std::int16_t> half(1600, 16383);
  EXPECT_TRUE(delivered_as_fed(receive_fed(half), half));
  EXPECT_TRUE(log->contains("INFO Mic config: 16000Hz 1ch F32"));
}

// Losing the microphone while capturing: its source unloaded (a device unplugged) or the whole
// sound server gone.
struct LostMicrophone {
  std::string name;
  std::function<void(std::optional<PrivatePulseServer>& server)> lose;
};

class PulseMicrophoneLoss : public PulseCaptureTest,
                            public ::testing::WithParamInterface<LostMicrophone> {};

TEST_P(PulseMicrophoneLoss, IsAStreamErrorToldToThePageAndCaptureWaitsForTheEnd) {
  std::optional<PrivatePulseServer> server(std::in_place, std::vector{pcm_microphone});
  start_capture();
  ASSERT_TRUE(events->wait_for("mic-started")) << server->daemon_log();

  GetParam().lose(server);
  ASSERT_TRUE(events->wait_for("capture-error"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto stream_errors = [&] {
    std::vector<std::string> found;
    for (const auto& message : log->messages())
      if (message.starts_with("ERROR Mic stream error: "))
        found.push_back(message);
    return found;
  };
  while (stream_errors().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stream_errors().size(), 1u);
  const std::string description =
      stream_errors()[0].substr(std::strlen("ERROR Mic stream error: "));
  EXPECT_FALSE(description.empty());
  EXPECT_EQ(events->named("capture-error")[0].payload_text,
            nlohmann::json({{"error", "Mic: " + description}}).dump());
  // The session goes on: the channel stays open until it ends.
  EXPECT_FALSE(channel.receiver.closed());

  end_capture();
  EXPECT_EQ(events->names(), (std::vector<std::string>{"mic-started", "capture-error"}));
  EXPECT_TRUE(channel.receiver.closed());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PulseMicrophoneLoss,
    ::testing::Values(LostMicrophone{"source_unloaded",
                                     [](auto& server) { server->unplug("pcm_mic"); }},
                      LostMicrophone{"sound_server_killed", [](auto& server) { server.reset(); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(PulseCaptureTest, OnlyAMonitorMeansNoInputDevice) {
  PrivatePulseServer server({});
  start_capture();
  ASSERT_TRUE(events->wait_for("capture-error")) << server.daemon_log();
  EXPECT_EQ(events->events()[0].payload_text, R"({"error":"Mic: No input device found"})");
}

TEST_F(PulseCaptureTest, NoServerMeansNoInputDevice) {
  NoPulseServer no_server;
  start_capture();
  ASSERT_TRUE(events->wait_for("capture-error"));
  EXPECT_EQ(events->names(), std::vector<std::string>{"capture-error"});
  EXPECT_EQ(events->events()[0].payload_text, R"({"error":"Mic: No input device found"})");
  EXPECT_TRUE(log->contains("ERROR Mic capture error: No input device found"));
  end_capture();
  EXPECT_TRUE(channel.receiver.closed());
}

TEST_F(PulseCaptureTest, ASoundServerThatDoesNotAnswerIsToldToThePageWithinItsBound) {
  PrivatePulseServer server({pcm_microphone});
  server.freeze();
  start_capture();
  ASSERT_TRUE(events->wait_for("capture-error", 1, 10s));
  EXPECT_EQ(events->named("capture-error")[0].payload_text,
            R"({"error":"Mic: The sound server did not answer within 3 s"})");
  server.resume();
  end_capture();
  EXPECT_TRUE(channel.receiver.closed());
}

// The library as the program runs it: on its runtime, a thread pool of one thread.
class ProgramRuntime {
 public:
  ProgramRuntime() = default;
  ~ProgramRuntime() { pool_.join(); }
  ProgramRuntime(const ProgramRuntime&) = delete;
  ProgramRuntime& operator=(const ProgramRuntime&) = delete;

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_{1};
};

I16BlockHandler ignore_blocks() {
  return [](std::span<const std::int16_t>) {};
}

InputStreamRequest request_16k_mono(I16BlockHandler on_block) {
  return InputStreamRequest{.sample_rate = 16000,
                            .channels = 1,
                            .on_block = std::move(on_block),
                            .on_error = [](std::string_view) {},
                            .on_delivered = {},
                            .on_gap = {}};
}

// A sound server that stops answering (stopped with SIGSTOP: its sockets stay open, nothing reads
// them) fails every query within its bound, not after libpulse's own 30 s: those that connect
// anew and those on a connection made before. Asked together, they fail together, not one bound
// after another as they queue for their connections. Answers that come once the server goes on
// find nobody waiting and harm nothing: the library works again.
TEST(PulseServerThatDoesNotAnswer, FailsEveryQueryWithinItsBound) {
  PrivatePulseServer server({pcm_microphone});
  ProgramRuntime runtime;
  const auto library = make_platform_audio_device_library(runtime.executor());
  Expected<std::unique_ptr<AudioDevice>> found = library->default_input_device();
  ASSERT_TRUE(found.ok() && *found) << server.daemon_log();
  const std::shared_ptr<AudioDevice> device = std::move(*found);
  auto built = device->build_input_stream(request_16k_mono(ignore_blocks()));
  ASSERT_TRUE(built.ok()) << built.error();
  const std::shared_ptr<AudioInputStream> corked = std::move(*built);

  const auto error_of = [](const auto& result) { return result ? std::string() : result.error(); };
  const std::map<std::string, std::function<std::string()>> queries = {
      {"listing", [&] { return error_of(list_audio_devices(*library)); }},
      {"default input", [&] { return error_of(library->default_input_device()); }},
      {"default output", [&] { return error_of(library->default_output_monitor()); }},
      {"device watch", [&] { return error_of(library->watch_devices([] {})); }},
      {"stream build",
       [&] { return error_of(device->build_input_stream(request_16k_mono(ignore_blocks()))); }},
      {"stream start", [&] { return corked->start().error(); }},
  };
  server.freeze();
  struct Answer {
    std::string error;
    std::chrono::steady_clock::duration took;
  };
  std::map<std::string, std::future<Answer>> answers;
  for (const auto& [name, query] : queries)
    answers.emplace(name, std::async(std::launch::async, [&query = query] {
                      const auto asked = std::chrono::steady_clock::now();
                      std::string error = query();
                      return Answer{std::move(error), std::chrono::steady_clock::now() - asked};
                    }));
  for (auto& [name, answer] : answers) {
    const Answer answered = answer.get();
    EXPECT_EQ(answered.error, "The sound server did not answer within 3 s") << name;
    // The bound is 3 s; a second query in line after the first one's bound would take 6 s.
    EXPECT_LT(answered.took, 5s) << name;
  }

  server.resume();
  const Expected<nlohmann::json> listed = list_audio_devices(*library);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  auto rebuilt = device->build_input_stream(request_16k_mono(ignore_blocks()));
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_TRUE((*rebuilt)->start().ok());
}

TEST(PulseDeviceListing, ListsPipeSourcesButNotTheSinksMonitor) {
  PrivatePulseServer server({pcm_microphone, float_microphone});
  const auto library = make_platform_audio_device_library();
  const Expected<nlohmann::json> listed = list_audio_devices(*library);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->dump(), R"([{"channels":1,"name":"Test Microphone","sampleRate":16000},)"
                            R"({"channels":2,"name":"Float Microphone","sampleRate":48000}])");
}

TEST(PulseDeviceListing, NoServerFailsWithTheLibrarysDescription) {
  NoPulseServer no_server;
  const auto library = make_platform_audio_device_library();
  const Expected<nlohmann::json> listed = list_audio_devices(*library);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "Connection refused");
}

}  // namespace
// The library on an executor of the caller's: streams deliver on the executor's thread, and a
// call made on that thread fails rather than waiting for itself.
TEST(PulseLibraryOnAnExecutor, DeliversOnItsThreadAndRefusesCallsMadeThere) {
  PrivatePulseServer server({pcm_microphone});
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  const auto library = make_platform_audio_device_library(io.get_executor());
  Expected<std::unique_ptr<AudioDevice>> found = library->default_input_device();
  ASSERT_TRUE(found.ok() && *found) << server.daemon_log();
  std::unique_ptr<AudioDevice> device = std::move(*found);

  struct Delivered {
    std::mutex mutex;
    std::size_t samples = 0;
    std::size_t fed = 0;  // the samples of the value fed
    bool on_other_thread = false;
  } delivered;
  const auto request = [](I16BlockHandler on_block) {
    return InputStreamRequest{.sample_rate = 16000,
                              .channels = 1,
                              .on_block = std::move(on_block),
                              .on_error = [](std::string_view) {},
                              .on_delivered = {},
                              .on_gap = {}};
  };
  auto stream = device->build_input_stream(request([&](std::span<const std::int16_t> block) {
    const std::lock_guard lock(delivered.mutex);
    delivered.samples += block.size();
    delivered.fed += static_cast<std::size_t>(std::count(block.begin(), block.end(), 100));
    delivered.on_other_thread |= std::this_thread::get_id() != runner.get_id();
  }));
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->start().ok());
  server.feed("pcm_mic", bytes_of(std::vector<std::int16_t>(1600, 100)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto fed = [&] {
    const std::lock_guard lock(delivered.mutex);
    return delivered.fed;
  };
  while (fed() < 1600 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fed(), 1600u);
  // PipeWire's pipe source plays silence before and after what it is fed.
  if (!on_pipewire()) {
    const std::lock_guard lock(delivered.mutex);
    EXPECT_EQ(delivered.samples, 1600u);
  }

  struct OnTheExecutor {
    std::string input_device_error, listing_error, build_error, start_error;
  };
  std::promise<OnTheExecutor> outcome;
  boost::asio::post(io, [&] {
    OnTheExecutor seen;
    const auto input_device = library->default_input_device();
    seen.input_device_error = input_device ? "" : input_device.error();
    seen.listing_error = library->devices().error();
    seen.build_error = device->build_input_stream(request([](auto) {})).error();
    seen.start_error = (*stream)->start().error();
    outcome.set_value(seen);
  });
  const OnTheExecutor seen = outcome.get_future().get();
  const std::string refused = "The audio device library cannot be used on the thread that runs it";
  EXPECT_EQ(seen.input_device_error, refused);
  EXPECT_EQ(seen.listing_error, refused);
  EXPECT_EQ(seen.build_error, refused);
  EXPECT_EQ(seen.start_error, refused);

  stream->reset();
  device.reset();
  const std::lock_guard lock(delivered.mutex);
  EXPECT_FALSE(delivered.on_other_thread);
  work.reset();
  runner.join();
}

// Only executors that can tell whether the calling thread runs them are taken: on any other, a
// call made on one of its threads would wait for itself instead of failing as above.
TEST(PulseLibraryOnAnExecutor, TakesOnlyExecutorsThatKnowWhetherTheyRunTheCallingThread) {
  namespace asio = boost::asio;
  using IoExecutor = asio::io_context::executor_type;
  using PoolExecutor = asio::thread_pool::executor_type;
  EXPECT_TRUE((std::is_constructible_v<PulseAudioDeviceLibrary, IoExecutor>));
  EXPECT_TRUE((std::is_constructible_v<PulseAudioDeviceLibrary, PoolExecutor>));
  EXPECT_TRUE((std::is_constructible_v<PulseAudioDeviceLibrary, asio::strand<IoExecutor>>));
  EXPECT_TRUE((std::is_constructible_v<PulseAudioDeviceLibrary, asio::strand<PoolExecutor>>));
  EXPECT_FALSE((std::is_constructible_v<PulseAudioDeviceLibrary, asio::any_io_executor>));
  EXPECT_FALSE((std::is_constructible_v<PulseAudioDeviceLibrary, asio::system_executor>));
  EXPECT_FALSE(
      (std::is_constructible_v<PulseAudioDeviceLibrary, asio::strand<asio::any_io_executor>>));
}

// A strand runs on its pool's thread, and that thread blocked in a call could run neither the
// strand nor the library's own work: a call made there, inside the strand or outside it, fails
// at once instead of waiting for itself.
TEST(PulseLibraryOnAnExecutor, OnAStrandRefusesCallsFromThePoolsThreadInsideOrOutsideIt) {
  PrivatePulseServer server({pcm_microphone});
  ProgramRuntime runtime;
  const auto strand = boost::asio::make_strand(runtime.executor());
  const auto library = make_platform_audio_device_library(strand);
  ASSERT_TRUE(list_audio_devices(*library).ok()) << server.daemon_log();

  const auto listing_error_on = [&library](const auto& executor) {
    std::promise<std::string> error;
    boost::asio::post(executor, [&] { error.set_value(list_audio_devices(*library).error()); });
    return error.get_future().get();
  };
  const std::string refused = "The audio device library cannot be used on the thread that runs it";
  EXPECT_EQ(listing_error_on(runtime.executor()), refused);
  EXPECT_EQ(listing_error_on(strand), refused);
}

}  // namespace parlevo::audio
