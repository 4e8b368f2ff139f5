// The system-audio thread on PulseAudio, beside the microphone's, against a private daemon whose
// default output is a null sink that the test plays into.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "audio/capture/conversion.hpp"
#include "audio/capture/microphone_capture.hpp"
#include "audio/capture/platform/platform_audio.hpp"
#include "audio/capture/platform/pulse_audio_device.hpp"
#include "audio/capture/system_audio_capture.hpp"
#include "pcm.hpp"
#include "private_pulse_server.hpp"
#include "support/recorders.hpp"

namespace parlevo::audio {
namespace {

using namespace std::chrono_literals;
using parlevo::testing::RecordingEventSink;
using parlevo::testing::RecordingLog;
using testing::append_samples;
using testing::bytes_of;
using testing::is_fed_among_silence;
using testing::NoPulseServer;
using testing::NullSink;
using testing::on_pipewire;
using testing::PipeSource;
using testing::PrivatePulseServer;

const PipeSource microphone{"desk_mic", "Desk Microphone", "s16le", 16000, 1};
const NullSink meeting_output{"meeting", "Meeting Speakers", 48000, 2};

// One session's two capture threads on the platform's library, each with its own channel.
class PulseSystemAudioTest : public ::testing::Test {
 protected:
  void start_both() {
    const auto library = make_platform_audio_device_library();
    microphone_thread_ = std::thread(MicrophoneCapture(library), AppHandle(events),
                                     std::move(interviewer.sender), activity);
    system_audio_thread_ = std::thread(SystemAudioCapture(library), AppHandle(events),
                                       std::move(candidate.sender), activity);
  }

  void end_both() {
    activity.end();
    for (std::thread* thread : {&microphone_thread_, &system_audio_thread_})
      if (thread->joinable())
        thread->join();
  }

  ~PulseSystemAudioTest() override { end_both(); }

  // Drains both channels into `interviewer_samples` and `candidate_samples` until `enough` says
  // so or the patience runs out.
  template <class Enough>
  void receive_until(Enough enough, std::chrono::seconds patience = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
      bool any = false;
      while (auto chunk = interviewer.receiver.try_receive()) {
        append_samples(interviewer_samples, *chunk);
        any = true;
      }
      while (auto chunk = candidate.receiver.try_receive()) {
        append_samples(candidate_samples, *chunk);
        any = true;
      }
      if (!any)
        std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<RecordingLog> log = RecordingLog::install();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  boost::asio::io_context io;
  Channel<AudioChunk> interviewer = make_channel<AudioChunk>(io.get_executor(), 2000);
  Channel<AudioChunk> candidate = make_channel<AudioChunk>(io.get_executor(), 2000);
  SessionActivity activity;
  std::vector<std::int16_t> interviewer_samples;
  std::vector<std::int16_t> candidate_samples;

 private:
  std::thread microphone_thread_;
  std::thread system_audio_thread_;
};

TEST_F(PulseSystemAudioTest, PlayedSamplesArriveConvertedOnTheCandidateChannelOnly) {
  PrivatePulseServer server({microphone}, {}, meeting_output);
  start_both();
  ASSERT_TRUE(events->wait_for("system-audio-started")) << server.daemon_log();
  ASSERT_TRUE(events->wait_for("mic-started"));
  EXPECT_EQ(events->named("system-audio-started")[0].payload_text,
            R"({"device":"Monitor of Meeting Speakers"})");
  EXPECT_EQ(events->named("mic-started")[0].payload_text, R"({"device":"Desk Microphone"})");

  // Half a second of the interviewer into the microphone, half a second of the candidate played
  // to the output: stereo frames 1000 | 3000 at 48 kHz, which convert to mono 2000 at 16 kHz.
  constexpr std::size_t spoken = 8000;
  std::vector<std::int16_t> played;
  for (std::size_t frame = 0; frame < 3 * spoken; ++frame)
    played.insert(played.end(), {1000, 3000});
  server.play(bytes_of(played));

  const auto candidate_voice = [&] {
    return static_cast<std::size_t>(
        std::count(candidate_samples.begin(), candidate_samples.end(), 2000));
  };
  // A sound that starts on an idle output reaches the monitor from the output's next capture
  // fragment on, so up to a fragment of its start (a little more where the server rounds the
  // fragment up) may be missing; what arrives is exact.
  constexpr auto fragment_samples =
      static_cast<std::size_t>(pulse_monitor_fragment.count()) * target_sample_rate / 1000;
  constexpr std::size_t nearly_spoken = spoken * 97 / 100 - fragment_samples;
  const auto near_voice = [&] {
    return static_cast<std::size_t>(
        std::count_if(candidate_samples.begin(), candidate_samples.end(),
                      [](std::int16_t sample) { return std::abs(sample - 2000) <= 2; }));
  };
  const auto microphone_heard = [&] {
    return static_cast<std::size_t>(
               std::count(interviewer_samples.begin(), interviewer_samples.end(), 777)) >= spoken;
  };
  // On PipeWire a source read while a playback joins the graph was seen to lose one period of
  // the graph, with no hole in its stream (about one run in 35): the microphone is fed once the
  // played voice arrives.
  receive_until([&] { return near_voice() > 0; });
  server.feed("desk_mic", bytes_of(std::vector<std::int16_t>(spoken, 777)));
  receive_until([&] { return near_voice() >= nearly_spoken && microphone_heard(); });
  const auto late = std::chrono::steady_clock::now() + 500ms;
  receive_until([&] { return std::chrono::steady_clock::now() > late; });
  end_both();

  // The microphone delivers exactly what it was fed; the output's monitor adds silence around
  // what was played, and nothing else.
  const auto voice_starts = std::find(interviewer_samples.begin(), interviewer_samples.end(), 777);
  EXPECT_TRUE(is_fed_among_silence(interviewer_samples, std::vector<std::int16_t>(spoken, 777)))
      << std::count(interviewer_samples.begin(), interviewer_samples.end(), 777) << " of " << spoken
      << " fed samples among " << interviewer_samples.size() << " received, from "
      << voice_starts - interviewer_samples.begin() << " on; the log:\n"
      << fmt::format("{}", fmt::join(log->lines(), ""));
  EXPECT_LE(candidate_voice(), spoken);
  EXPECT_TRUE(log->contains("INFO System audio device: Monitor of Meeting Speakers"));
  if (!on_pipewire()) {
    EXPECT_EQ(interviewer_samples, std::vector<std::int16_t>(spoken, 777));
    EXPECT_GE(candidate_voice(), nearly_spoken);
    EXPECT_TRUE(std::all_of(candidate_samples.begin(), candidate_samples.end(),
                            [](std::int16_t sample) { return sample == 0 || sample == 2000; }));
    EXPECT_TRUE(log->contains("INFO System audio config: 48000Hz 2ch I16"));
  } else {
    // PipeWire's null sink is always 32-bit float, and its graph, clocked at 16 kHz here,
    // resamples the 48 kHz played and recorded: the voice keeps its level and its length, but
    // for the resamplers' edges around its start and end.
    const auto near_voice = static_cast<std::size_t>(
        std::count_if(candidate_samples.begin(), candidate_samples.end(),
                      [](std::int16_t sample) { return std::abs(sample - 2000) <= 2; }));
    const auto in_between = static_cast<std::size_t>(std::count_if(
        candidate_samples.begin(), candidate_samples.end(),
        [](std::int16_t sample) { return std::abs(sample) > 2 && std::abs(sample - 2000) > 2; }));
    EXPECT_GE(near_voice, nearly_spoken - 100);
    EXPECT_LE(near_voice, spoken);
    EXPECT_LE(in_between, 200u);
    EXPECT_TRUE(log->contains("INFO System audio config: 48000Hz 2ch F32"));
  }
  EXPECT_TRUE(events->named("capture-error").empty());
  EXPECT_TRUE(candidate.receiver.closed());
}

TEST_F(PulseSystemAudioTest, WithoutAnOutputTheMicrophoneStillRuns) {
  PrivatePulseServer server({microphone}, {}, std::nullopt);
  start_both();
  ASSERT_TRUE(events->wait_for("capture-error")) << server.daemon_log();
  ASSERT_TRUE(events->wait_for("mic-started"));
  EXPECT_EQ(events->named("capture-error")[0].payload_text,
            R"({"error":"System audio: No output device found"})");
  EXPECT_TRUE(log->contains("ERROR System audio capture error: No output device found"));

  const std::vector<std::int16_t> fed(1600, 5);
  server.feed("desk_mic", bytes_of(fed));
  receive_until([&] { return is_fed_among_silence(interviewer_samples, fed); });
  EXPECT_TRUE(is_fed_among_silence(interviewer_samples, fed));
  if (!on_pipewire()) {
    EXPECT_EQ(interviewer_samples, fed);
  }
  EXPECT_TRUE(candidate.receiver.closed());
  EXPECT_FALSE(interviewer.receiver.closed());
}

TEST_F(PulseSystemAudioTest, WithoutAServerNeitherSourceOpens) {
  NoPulseServer no_server;
  start_both();
  ASSERT_TRUE(events->wait_for("capture-error", 2));
  std::vector<std::string> errors;
  for (const auto& event : events->named("capture-error"))
    errors.push_back(event.payload["error"]);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"Mic: No input device found",
                                              "System audio: No output device found"}));
}

}  // namespace
}  // namespace parlevo::audio
