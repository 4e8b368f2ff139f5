// Both capture threads of a session following the devices on a private sound server while the user
// switches them: the default input and output moved (a headset plugged in), devices removed with
// and without another one left, the sound server killed and started again, the microphone muted
// and silent. Every sample the test feeds carries its index, so what arrives is counted exactly,
// on PulseAudio's daemon and on PipeWire alike.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "audio/capture/microphone_capture.hpp"
#include "audio/capture/platform/platform_audio.hpp"
#include "audio/capture/platform/pulse_audio_device.hpp"
#include "audio/capture/system_audio_capture.hpp"
#include "pcm.hpp"
#include "private_pulse_server.hpp"
#include "sound_server_processes.hpp"
#include "support/recorders.hpp"

namespace parlevo::audio {
namespace {

using namespace std::chrono_literals;
using parlevo::testing::RecordingEventSink;
using parlevo::testing::RecordingLog;
using testing::append_samples;
using testing::bytes_of;
using testing::NullSink;
using testing::on_pipewire;
using testing::PipeSource;
using testing::PrivatePulseServer;
using Clock = std::chrono::steady_clock;

// All devices at 16 kHz mono 16-bit, so that the samples arrive bit for bit as they were fed.
// PipeWire's graph runs at 16 kHz in the tests, so it resamples none of them either.
const PipeSource laptop_mic{"laptop_mic", "Laptop Mic", "s16le", 16000, 1};
const PipeSource headset_mic{"headset_mic", "Headset Mic", "s16le", 16000, 1};
const NullSink laptop_speakers{"laptop_speakers", "Laptop Speakers", 16000, 1};
const NullSink headset_output{"headset_output", "Headset Output", 16000, 1};

// A sample that carries its index: 1 + index mod 32766, positive for the first device of a kind
// and negative for the second. Zero is silence, which no fed sample is. The period leaves one
// value of room below 16 bits' limit for what is played into an output (see played_sample).
constexpr std::int64_t index_period = 32766;
enum class Device { first = 1, second = -1 };

std::int16_t indexed_sample(Device device, std::int64_t index) {
  return static_cast<std::int16_t>(static_cast<int>(device) * (1 + index % index_period));
}

// What is played into an output so that its monitor's capture arrives as indexed_sample. On
// PulseAudio the outputs take 16-bit samples and hand them on as they are. PipeWire's outputs
// are always 32-bit float: a 16-bit sample v becomes v / 32768 there, exactly, and the capture's
// float conversion (a scale of 32767, truncated toward zero) makes that v one step nearer zero,
// for every 16-bit v. There, each sample is played one step further from zero.
std::int16_t played_sample(Device device, std::int64_t index) {
  const std::int16_t sample = indexed_sample(device, index);
  if (!on_pipewire())
    return sample;
  return static_cast<std::int16_t>(sample + static_cast<int>(device));
}

std::vector<std::int16_t> indexed_samples(
    Device device, std::int64_t from, std::size_t count,
    std::int16_t (*sample_of)(Device, std::int64_t) = indexed_sample) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = sample_of(device, from + static_cast<std::int64_t>(i));
  return samples;
}

// Writes indexed samples in real time, 10 ms at a time, from its construction until it goes or
// is stopped: into a pipe source, as a microphone records (what the source does not take while
// nobody records it is dropped, as a microphone drops it), or into an output's player, as a
// meeting program plays a call.
//
// The first microphone of a test is written to once the capture records it. PipeWire's pipe
// source, written to right after it was made and before anything recorded it, at times never
// reads its pipe once recorded, or skips a period of what waited there.
class PacedWriter {
 public:
  PacedWriter(const PrivatePulseServer& server, const PipeSource& source, Device device)
      : PacedWriter(server, server.open_feed(source.name), device, 0) {}
  // Into an output, from the index `first` on.
  PacedWriter(const PrivatePulseServer& server, const NullSink& output, Device device,
              std::int64_t first = 0)
      : PacedWriter(server, server.open_playback(output.name), device, first) {}
  ~PacedWriter() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  // The index of the next sample to write.
  std::int64_t written() const { return written_.load(); }

 private:
  // A writer whose feeding fails reports it at once, with the server's log when the server has
  // ended, and stops.
  template <class Feed>
  PacedWriter(const PrivatePulseServer& server, std::unique_ptr<Feed> feed, Device device,
              std::int64_t first)
      : written_(first), thread_([this, &server, feed = std::move(feed), device] {
          auto next = Clock::now();
          try {
            while (!stopping_) {
              if constexpr (std::is_same_v<Feed, testing::PipeFeed>)
                feed->try_write(bytes_of(indexed_samples(device, written_.load(), 160)));
              else
                feed->write(bytes_of(indexed_samples(device, written_.load(), 160, played_sample)));
              written_ += 160;
              next += 10ms;
              std::this_thread::sleep_until(next);
            }
          } catch (const std::exception& e) {
            ADD_FAILURE() << "feeding the sound server failed: " << e.what()
                          << (server.running() ? std::string()
                                               : "\nthe sound server has ended; its log:\n" +
                                                     server.daemon_log());
          }
        }) {}

  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> written_{0};
  std::thread thread_;
};

// One speaker's samples as they arrived, each chunk with the time it was taken off its channel.
struct Arrivals {
  std::vector<std::int16_t> samples;
  std::vector<std::pair<std::size_t, Clock::time_point>> chunk_starts;

  // When the first sample of `device` arrived, and where it is in `samples`.
  std::optional<std::pair<std::size_t, Clock::time_point>> first_of(Device device) const {
    for (std::size_t c = 0; c < chunk_starts.size(); ++c) {
      const std::size_t end =
          c + 1 < chunk_starts.size() ? chunk_starts[c + 1].first : samples.size();
      for (std::size_t i = chunk_starts[c].first; i < end; ++i)
        if (of(samples[i]) == device)
          return std::pair{i, chunk_starts[c].second};
    }
    return std::nullopt;
  }

  static std::optional<Device> of(std::int16_t sample) {
    if (sample == 0)
      return std::nullopt;
    return sample > 0 ? Device::first : Device::second;
  }
  static std::int64_t index_mod_period(std::int16_t sample) { return std::abs(sample) - 1; }

  // The indices of `device`'s samples in [from, to), in order; each follows the one before it
  // when nothing was lost or repeated. Silence in between is left out.
  std::vector<std::int64_t> indices(Device device, std::size_t from = 0,
                                    std::size_t to = SIZE_MAX) const {
    std::vector<std::int64_t> found;
    for (std::size_t i = from; i < std::min(to, samples.size()); ++i)
      if (of(samples[i]) == device)
        found.push_back(index_mod_period(samples[i]));
    return found;
  }
};

// How many indices of a run are not one more than the one before: audio lost or repeated.
std::size_t breaks_in(const std::vector<std::int64_t>& run) {
  std::size_t breaks = 0;
  for (std::size_t i = 1; i < run.size(); ++i)
    breaks += run[i] != (run[i - 1] + 1) % index_period;
  return breaks;
}

// Where a run breaks, for failure messages: each break's place in the run and the indices on
// either side of it.
std::string breaks_told(const std::vector<std::int64_t>& run) {
  std::string told;
  for (std::size_t i = 1; i < run.size(); ++i)
    if (run[i] != (run[i - 1] + 1) % index_period)
      told += " at " + std::to_string(i) + ": " + std::to_string(run[i - 1]) + " then " +
              std::to_string(run[i]) + ";";
  return told;
}

// One channel across a switch from the first device to the second: the first device's samples
// without a break up to the switch and none after it, then the second device's without a break.
struct Switch {
  std::pair<std::size_t, Clock::time_point> first_sample;  // the second device's first
  std::vector<std::int64_t> run;                           // the second device's indices
};

// `channel` names the channel in failure messages, `story` tells what the capture did.
std::optional<Switch> clean_switch(const Arrivals& arrivals, std::string_view channel,
                                   const std::string& story) {
  const auto first_sample = arrivals.first_of(Device::second);
  EXPECT_TRUE(first_sample) << channel;
  if (!first_sample)
    return std::nullopt;
  const std::vector<std::int64_t> before = arrivals.indices(Device::first, 0, first_sample->first);
  EXPECT_EQ(breaks_in(before), 0u) << channel << ", first device:" << breaks_told(before) << "\n"
                                   << story;
  EXPECT_TRUE(arrivals.indices(Device::first, first_sample->first).empty()) << channel;
  Switch switched{*first_sample, arrivals.indices(Device::second)};
  EXPECT_EQ(breaks_in(switched.run), 0u)
      << channel << ", second device:" << breaks_told(switched.run) << "\n"
      << story;
  return switched;
}

// How many indices the breaks of a run skip: audio lost. A run that went back (audio repeated)
// skips nearly a whole period there.
std::int64_t skipped_in(const std::vector<std::int64_t>& run) {
  std::int64_t skipped = 0;
  for (std::size_t i = 1; i < run.size(); ++i)
    skipped += (run[i] - run[i - 1] - 1 + index_period) % index_period;
  return skipped;
}

// A session's two capture threads on the platform's library, each with its own channel, and a
// collector that takes both channels' chunks as they come.
class PulseDeviceFollowingTest : public ::testing::Test {
 protected:
  void start_both() {
    const auto library = make_platform_audio_device_library();
    microphone_thread_ = std::thread(MicrophoneCapture(library), AppHandle(events),
                                     std::move(interviewer.sender), activity);
    system_audio_thread_ = std::thread(SystemAudioCapture(library), AppHandle(events),
                                       std::move(candidate.sender), activity);
    collector_ = std::thread([this] {
      while (!collected_) {
        bool any = take(interviewer.receiver, interviewer_arrivals_);
        any = take(candidate.receiver, candidate_arrivals_) || any;
        if (!any)
          std::this_thread::sleep_for(2ms);
      }
    });
  }

  void end_both() {
    activity.end();
    for (std::thread* thread : {&microphone_thread_, &system_audio_thread_})
      if (thread->joinable())
        thread->join();
    collected_ = true;
    if (collector_.joinable())
      collector_.join();
    take(interviewer.receiver, interviewer_arrivals_);
    take(candidate.receiver, candidate_arrivals_);
  }

  ~PulseDeviceFollowingTest() override { end_both(); }

  Arrivals interviewer_arrivals() const {
    std::lock_guard lock(mutex_);
    return interviewer_arrivals_;
  }
  Arrivals candidate_arrivals() const {
    std::lock_guard lock(mutex_);
    return candidate_arrivals_;
  }

  // Waits until `arrived` holds for the interviewer's or the candidate's arrivals. A failure
  // already reported (a writer whose feeding failed, say) ends the wait at once: what it waits
  // for may never come.
  template <class Arrived>
  bool wait_until(Arrived arrived, std::chrono::seconds patience = 20s) const {
    const auto deadline = Clock::now() + patience;
    while (!arrived()) {
      if (Clock::now() > deadline || HasFailure())
        return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // What the capture threads logged and told, and what arrived, for failure messages.
  std::string story() const {
    std::string told = "log:\n";
    for (const auto& message : log->messages())
      told += "  " + message + "\n";
    told += "events:\n";
    for (const auto& event : events->events())
      told += "  " + event.name + " " + event.payload_text + "\n";
    const Arrivals mic = interviewer_arrivals();
    const Arrivals system = candidate_arrivals();
    told += "interviewer: " + std::to_string(mic.indices(Device::first).size()) + " first, " +
            std::to_string(mic.indices(Device::second).size()) + " second, " +
            std::to_string(mic.samples.size()) + " in all\n";
    told += "candidate: " + std::to_string(system.indices(Device::first).size()) + " first, " +
            std::to_string(system.indices(Device::second).size()) + " second, " +
            std::to_string(system.samples.size()) + " in all\n";
    return told;
  }

  std::vector<std::string> devices_of(std::string_view event) const {
    std::vector<std::string> devices;
    for (const auto& e : events->named(event))
      devices.push_back(e.payload["device"]);
    return devices;
  }

  std::shared_ptr<RecordingLog> log = RecordingLog::install();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  boost::asio::io_context io;
  Channel<AudioChunk> interviewer = make_channel<AudioChunk>(io.get_executor(), 5000);
  Channel<AudioChunk> candidate = make_channel<AudioChunk>(io.get_executor(), 5000);
  SessionActivity activity;

 private:
  bool take(ChunkReceiver& receiver, Arrivals& arrivals) {
    bool any = false;
    while (auto chunk = receiver.try_receive()) {
      std::lock_guard lock(mutex_);
      arrivals.chunk_starts.emplace_back(arrivals.samples.size(), Clock::now());
      append_samples(arrivals.samples, *chunk);
      any = true;
    }
    return any;
  }

  mutable std::mutex mutex_;
  Arrivals interviewer_arrivals_;
  Arrivals candidate_arrivals_;
  std::atomic<bool> collected_{false};
  std::thread microphone_thread_;
  std::thread system_audio_thread_;
  std::thread collector_;
};

TEST_F(PulseDeviceFollowingTest, SwitchingTheDefaultInputAndOutputMovesBothSpeakersAtOnce) {
  PrivatePulseServer server({laptop_mic, headset_mic}, {}, laptop_speakers);
  server.plug_in(headset_output);
  std::optional<PacedWriter> laptop_playing(std::in_place, server, laptop_speakers, Device::first);
  start_both();
  ASSERT_TRUE(events->wait_for("mic-started")) << server.daemon_log();
  ASSERT_TRUE(events->wait_for("system-audio-started"));
  PacedWriter laptop(server, laptop_mic, Device::first);
  ASSERT_TRUE(wait_until([&] {
    return interviewer_arrivals().indices(Device::first).size() >= 16000 &&
           candidate_arrivals().indices(Device::first).size() >= 16000;
  })) << story();

  // What plugging in a headset does with the server's switch-on-connect, or what a session
  // manager does: its microphone starts recording, both defaults move to it, and the call plays
  // there from then on. (The call's own stream is started anew on the headset rather than moved
  // there by the server, so that the two outputs' audio never mixes in one.)
  const auto switched = Clock::now();
  laptop_playing.reset();
  std::optional<PacedWriter> headset(std::in_place, server, headset_mic, Device::second);
  // The call on the headset starts half a second before its indices wrap around, so that the
  // count goes through the wrap: an output that changed the samples' values would break it there.
  constexpr std::int64_t headset_call_start = index_period - 8000;
  PacedWriter headset_playing(server, headset_output, Device::second, headset_call_start);
  server.set_default_source(headset_mic.name);
  server.set_default_output(headset_output.name);
  ASSERT_TRUE(wait_until([&] {
    const std::vector<std::int64_t> output_run = candidate_arrivals().indices(Device::second);
    const bool wrapped = !output_run.empty() && output_run.back() < headset_call_start;
    return interviewer_arrivals().indices(Device::second).size() >= 16000 &&
           output_run.size() >= 16000 && wrapped;
  })) << story();
  headset->stop();
  const std::int64_t headset_fed = headset->written();
  std::this_thread::sleep_for(600ms);  // what was fed last comes through
  end_both();
  const Arrivals mic = interviewer_arrivals();
  const Arrivals system = candidate_arrivals();

  // The interviewer's channel: the laptop's microphone without a break up to the switch, then the
  // headset's without a break, all of it up to what the server still held back when the capture
  // ended (less than a fragment), and never the laptop's again.
  const auto microphone_switch = clean_switch(mic, "the interviewer's channel", story());
  ASSERT_TRUE(microphone_switch);
  const auto& first_headset = microphone_switch->first_sample;
  const std::vector<std::int64_t>& headset_run = microphone_switch->run;
  EXPECT_EQ(headset_run.front(), 0) << "the headset microphone's first sample";
  EXPECT_GE(static_cast<std::int64_t>(headset_run.size()), headset_fed - 16000 / 4);

  // The candidate's channel: the laptop's speakers up to the switch, the headset's output after
  // it without a break, all of it from one second after the switch on.
  const auto output_switch_seen = clean_switch(system, "the candidate's channel", story());
  ASSERT_TRUE(output_switch_seen);
  const auto& first_headset_output = output_switch_seen->first_sample;
  const std::vector<std::int64_t>& output_run = output_switch_seen->run;
  const std::int64_t output_missed =
      (output_run.front() - headset_call_start + index_period) % index_period;
  EXPECT_LE(output_missed, 16000);

  // How long the switch took, from the default's change to the new device's first block taken
  // off the channel, and how much of the new output's audio it cost (from what was written to
  // the output from the default's change on; the player plays it some 200 ms later).
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const auto mic_switch = first_headset.second - switched;
  const auto output_switch = first_headset_output.second - switched;
  const std::int64_t output_lost_ms = output_missed * 1000 / 16000;
  RecordProperty("mic_switch_ms", std::to_string(ms(mic_switch)));
  RecordProperty("output_switch_ms", std::to_string(ms(output_switch)));
  RecordProperty("output_audio_lost_ms", std::to_string(output_lost_ms));
  std::cout << "switch: microphone " << ms(mic_switch) << " ms, output " << ms(output_switch)
            << " ms; the new output's audio missing: " << output_lost_ms << " ms\n";

  EXPECT_EQ(devices_of("mic-started"), (std::vector<std::string>{"Laptop Mic", "Headset Mic"}));
  EXPECT_EQ(devices_of("system-audio-started"),
            (std::vector<std::string>{"Monitor of Laptop Speakers", "Monitor of Headset Output"}));
  EXPECT_TRUE(log->contains("INFO Mic device changed: Laptop Mic → Headset Mic"));
  EXPECT_TRUE(log->contains(
      "INFO System audio device changed: Monitor of Laptop Speakers → Monitor of Headset Output"));
  EXPECT_TRUE(events->named("capture-error").empty());
  EXPECT_EQ(activity.device_switches(), 2u);
}

// The captured microphone unplugged mid-session.
struct Unplugging {
  std::string name;
  std::vector<PipeSource> sources;
};

class PulseMicrophoneUnplugged : public PulseDeviceFollowingTest,
                                 public ::testing::WithParamInterface<Unplugging> {};

TEST_P(PulseMicrophoneUnplugged, CaptureFollowsToTheMicrophoneLeftOrResumesWhenOneIsPluggedIn) {
  const bool another_left = GetParam().sources.size() > 1;
  PrivatePulseServer server(GetParam().sources, {}, laptop_speakers);
  start_both();
  ASSERT_TRUE(events->wait_for("mic-started")) << server.daemon_log();
  std::optional<PacedWriter> laptop(std::in_place, server, laptop_mic, Device::first);
  std::optional<PacedWriter> headset;
  ASSERT_TRUE(wait_until([&] { return !interviewer_arrivals().indices(Device::first).empty(); }));

  laptop.reset();
  if (another_left)
    headset.emplace(server, headset_mic, Device::second);
  server.unplug(laptop_mic.name);
  if (!another_left) {
    // No microphone: the page is told, the session goes on, and the next microphone plugged in
    // is captured.
    ASSERT_TRUE(events->wait_for("capture-error")) << server.daemon_log();
    EXPECT_TRUE(
        events->named("capture-error")[0].payload["error"].get<std::string>().starts_with("Mic: "));
    server.plug_in(headset_mic);
    headset.emplace(server, headset_mic, Device::second);
  }
  ASSERT_TRUE(events->wait_for("mic-started", 2)) << server.daemon_log();
  ASSERT_TRUE(
      wait_until([&] { return interviewer_arrivals().indices(Device::second).size() >= 8000; }));
  end_both();

  EXPECT_EQ(devices_of("mic-started"), (std::vector<std::string>{"Laptop Mic", "Headset Mic"}));
  EXPECT_EQ(events->named("capture-error").size(), another_left ? 0u : 1u);
  EXPECT_EQ(log->contains("INFO Mic device changed: Laptop Mic → Headset Mic"), another_left);
  EXPECT_EQ(breaks_in(interviewer_arrivals().indices(Device::second)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PulseMicrophoneUnplugged,
                         ::testing::Values(Unplugging{"another_left", {laptop_mic, headset_mic}},
                                           Unplugging{"none_left", {laptop_mic}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PulseDeviceFollowingTest, CaptureResumesOnItsOwnOnceTheSoundServerIsBack) {
  PrivatePulseServer server({laptop_mic}, {}, laptop_speakers);
  start_both();
  ASSERT_TRUE(events->wait_for("mic-started")) << server.daemon_log();
  ASSERT_TRUE(events->wait_for("system-audio-started"));

  server.kill();
  ASSERT_TRUE(events->wait_for("capture-error", 2));
  std::vector<std::string> errors;
  for (const auto& event : events->named("capture-error"))
    errors.push_back(event.payload["error"].get<std::string>().substr(0, 5));
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"Mic: ", "Syste"}));
  // Some time without a server, as while a sound server restarts after an upgrade.
  std::this_thread::sleep_for(1500ms);

  server.restart();
  ASSERT_TRUE(events->wait_for("mic-started", 2)) << story() << server.daemon_log();
  ASSERT_TRUE(events->wait_for("system-audio-started", 2));
  PacedWriter laptop(server, laptop_mic, Device::first);
  ASSERT_TRUE(
      wait_until([&] { return interviewer_arrivals().indices(Device::first).size() >= 8000; }));
  end_both();
  EXPECT_EQ(breaks_in(interviewer_arrivals().indices(Device::first)), 0u);
  EXPECT_EQ(events->named("capture-error").size(), 2u);
}

// The output whose monitor is captured removed mid-session: PulseAudio would move a recording of
// its monitor to the default source, the microphone.
class PulseOutputRemoved : public PulseDeviceFollowingTest,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(PulseOutputRemoved, TheCandidatesChannelNeverCarriesTheMicrophone) {
  const bool another_left = GetParam();
  PrivatePulseServer server({laptop_mic}, {}, laptop_speakers);
  if (another_left)
    server.plug_in(headset_output);
  start_both();
  ASSERT_TRUE(events->wait_for("system-audio-started")) << server.daemon_log();
  ASSERT_TRUE(events->wait_for("mic-started"));
  PacedWriter laptop(server, laptop_mic, Device::first);

  server.unplug(laptop_speakers.name);
  if (another_left)
    ASSERT_TRUE(events->wait_for("system-audio-started", 2)) << server.daemon_log();
  else
    ASSERT_TRUE(events->wait_for("capture-error")) << server.daemon_log();
  // A second of the microphone after the removal.
  const std::size_t heard = interviewer_arrivals().samples.size();
  ASSERT_TRUE(wait_until([&] { return interviewer_arrivals().samples.size() >= heard + 16000; }));
  end_both();

  const Arrivals system = candidate_arrivals();
  EXPECT_TRUE(std::all_of(system.samples.begin(), system.samples.end(),
                          [](std::int16_t sample) { return sample == 0; }));
  // The microphone goes on untouched. On PipeWire the output that went was the driver of the
  // graph's clock, which the microphone's source ran on too: while another driver takes over, the
  // graph may drop the period it was running, so the microphone's run may break there once, by
  // at most one period.
  const std::vector<std::int64_t> microphone_run = interviewer_arrivals().indices(Device::first);
  if (!on_pipewire()) {
    EXPECT_EQ(breaks_in(microphone_run), 0u) << breaks_told(microphone_run) << story();
  } else {
    EXPECT_LE(breaks_in(microphone_run), 1u) << breaks_told(microphone_run) << story();
    EXPECT_LE(skipped_in(microphone_run),
              static_cast<std::int64_t>(testing::pipewire_max_period_frames))
        << breaks_told(microphone_run);
  }
  if (another_left) {
    EXPECT_EQ(
        devices_of("system-audio-started"),
        (std::vector<std::string>{"Monitor of Laptop Speakers", "Monitor of Headset Output"}));
  } else {
    EXPECT_TRUE(events->named("capture-error")[0].payload["error"].get<std::string>().starts_with(
        "System audio: "));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PulseOutputRemoved, ::testing::Bool(), [](const auto& info) {
  return info.param ? "another_left" : "none_left";
});

TEST_F(PulseDeviceFollowingTest, MutingAndUnmutingTheMicrophoneIsToldWithinASecond) {
  PrivatePulseServer server({laptop_mic}, {}, laptop_speakers);
  start_both();
  ASSERT_TRUE(events->wait_for("mic-started")) << server.daemon_log();
  PacedWriter laptop(server, laptop_mic, Device::first);

  server.set_source_mute(laptop_mic.name, true);
  EXPECT_TRUE(events->wait_for("mic-state", 1, 1s));
  server.set_source_mute(laptop_mic.name, false);
  EXPECT_TRUE(events->wait_for("mic-state", 2, 1s));
  end_both();

  const auto states = events->named("mic-state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].payload_text, R"({"device":"Laptop Mic","state":"muted"})");
  EXPECT_EQ(states[1].payload_text, R"({"device":"Laptop Mic","state":"ok"})");
}

TEST_F(PulseDeviceFollowingTest, FiveSecondsOfZerosAreSilentAndSoundIsOkAgain) {
  PrivatePulseServer server({laptop_mic}, {}, laptop_speakers);
  const auto feed = server.open_feed(laptop_mic.name);
  start_both();
  ASSERT_TRUE(events->wait_for("mic-started")) << server.daemon_log();

  // A moment of sound first, so that the silence starts when the test says: PipeWire's pipe
  // source records silence from the stream's start on, before anything is written. The sound's
  // last piece reaches the capture after it is written, so the silence counts from the moment
  // before that write at the earliest.
  const auto sound = indexed_samples(Device::first, 0, 4000);
  auto started = Clock::now();
  auto next = started;
  for (std::size_t at = 0; at < sound.size(); at += 160) {
    started = Clock::now();
    feed->write(bytes_of(std::span(sound).subspan(at, 160)));
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  // Then zeros in real time, as a microphone whose hardware switch is off records.
  while (events->named("mic-state").empty() && Clock::now() - started < 10s) {
    feed->write(bytes_of(std::vector<std::int16_t>(160, 0)));
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  const auto silent_after = Clock::now() - started;
  feed->write(bytes_of(indexed_samples(Device::first, 4000, 8000)));
  EXPECT_TRUE(events->wait_for("mic-state", 2, 2s));
  end_both();

  EXPECT_GE(silent_after, silence_before_telling);
  const auto states = events->named("mic-state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].payload_text, R"({"device":"Laptop Mic","state":"silent"})");
  EXPECT_EQ(states[1].payload_text, R"({"device":"Laptop Mic","state":"ok"})");
}

}  // namespace
}  // namespace parlevo::audio
