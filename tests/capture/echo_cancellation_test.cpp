#include "audio/capture/echo_cancellation.hpp"

#include <malloc.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "audio/capture/conversion.hpp"
#include "audio/capture/echo_cancelling_stage.hpp"
#include "audio/capture/echo_delay_estimator.hpp"
#include "echo_signals.hpp"
#include "pcm.hpp"
#include "support/recorders.hpp"

namespace parlevo::audio {
namespace {

using namespace std::chrono_literals;
using testing::Samples;

constexpr std::size_t frame = echo_frame_samples;

// The two voices of a remote interview: the candidate's comes out of the loudspeakers, the
// interviewer's goes into the microphone.
const Samples& candidate_speech() {
  static const Samples speech = testing::speech(
      "I like to work with people and solve hard problems. In my last job I led a small team "
      "that built tools for data analysis, and we shipped them to many customers.",
      "en-us+f2");
  return speech;
}
const Samples& interviewer_speech() {
  static const Samples speech =
      testing::speech("Why do you want to work here? What are your strengths?", "en-us");
  return speech;
}

Samples samples_of(const std::vector<AudioChunk>& chunks) {
  Samples out;
  for (const AudioChunk& chunk : chunks)
    testing::append_samples(out, chunk);
  return out;
}

// Everything a channel carries until it closes.
std::vector<AudioChunk> drained(ChunkReceiver& receiver) {
  std::vector<AudioChunk> chunks;
  for (;;) {
    if (std::optional<AudioChunk> chunk = receiver.try_receive())
      chunks.push_back(std::move(*chunk));
    else if (receiver.closed())
      return chunks;
    else
      std::this_thread::sleep_for(1ms);
  }
}

// The block of `samples` from `at` on, at most `length` long, captured `at` samples after `start`
// and `shake` off.
CapturedBlock block_of(const Samples& samples, std::size_t at, std::size_t length,
                       CaptureClock::time_point start, CaptureClock::duration shake = {}) {
  const auto end = std::min(at + length, samples.size());
  return {start + std::chrono::microseconds(at * 1'000'000 / 16000) + shake,
          Samples(samples.begin() + static_cast<std::ptrdiff_t>(at),
                  samples.begin() + static_cast<std::ptrdiff_t>(end))};
}

// Runs whole streams through the canceller as the capture stage would: 10 ms blocks, the far
// end's block of a moment before the microphone's, capture times on one clock. `jitter` moves
// each block's capture time by up to that much either way, as the sound server's callbacks do.
Samples cancelled(const Samples& far, const Samples& near, std::chrono::microseconds jitter = 0us,
                  std::size_t block = frame) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 100000);
  Expected<EchoCancellation> canceller = EchoCancellation::start(std::move(sender));
  EXPECT_TRUE(canceller.ok()) << canceller.error();
  if (!canceller)
    return {};

  const auto start = CaptureClock::now();
  for (std::size_t at = 0, n = 0; at < std::max(far.size(), near.size()); at += block, ++n) {
    const auto shake = [&](std::size_t k) {
      return jitter * ((static_cast<int>(k * 7919) % 201) - 100) / 100;
    };
    if (at < far.size())
      canceller->play(std::array{block_of(far, at, block, start, shake(n))});
    if (at < near.size())
      canceller->hear(std::array{block_of(near, at, block, start, shake(n + 1))});
  }
  canceller->end_far_end();
  canceller->end_near_end();

  return samples_of(drained(receiver));
}

// Echo return loss enhancement from `settled` of the way on, once the canceller has settled.
double erle_db(const Samples& near, const Samples& out, double settled = 0.5) {
  const auto from = static_cast<std::size_t>(static_cast<double>(near.size()) * settled);
  return 10 * std::log10(testing::energy(near, from, near.size()) /
                         (testing::energy(out, from, near.size()) + 1));
}

struct EchoCase {
  std::string name;
  bool speech;
  std::chrono::milliseconds delay;
  double gain;
  std::chrono::microseconds jitter;
  // Silence played before the far end's audio: long enough for the canceller to rest meanwhile.
  std::chrono::milliseconds silent_lead = 0ms;
};

class EchoOfTheFarEnd : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoOfTheFarEnd, IsTakenDownByMoreThan20Db) {
  const EchoCase& c = GetParam();
  Samples far = c.speech ? candidate_speech() : testing::noise(10s);
  if (c.speech) {  // twice over: the first time lets the estimate settle
    const Samples once = far;
    far.insert(far.end(), once.begin(), once.end());
  }
  far.insert(far.begin(), static_cast<std::size_t>(c.silent_lead.count() * 16), 0);
  const Samples near = testing::room_echo(far, c.delay, c.gain);
  const Samples out = cancelled(far, near, c.jitter);
  ASSERT_EQ(out.size(), near.size());
  const double erle = erle_db(near, out);
  RecordProperty("erle_db", std::to_string(erle));
  EXPECT_GT(erle, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoOfTheFarEnd,
                         ::testing::Values(EchoCase{"noise_30ms", false, 30ms, 0.5, 0us},
                                           EchoCase{"noise_120ms_jittery", false, 120ms, 0.5, 4ms},
                                           EchoCase{"noise_250ms_quiet", false, 250ms, 0.3, 0us},
                                           EchoCase{"noise_120ms_after_silence", false, 120ms, 0.5,
                                                    0us, 3s},
                                           EchoCase{"speech_30ms", true, 30ms, 0.5, 0us},
                                           EchoCase{"speech_120ms_jittery", true, 120ms, 0.3, 4ms},
                                           EchoCase{"speech_250ms_loud", true, 250ms, 0.9, 0us}),
                         [](const auto& info) { return info.param.name; });

TEST(EchoCancellation, KeepsTheMicrophonesSpeechWhileTheFarEndTalksToo) {
  // The candidate talks throughout (twice over); the interviewer talks over the second half.
  Samples far = candidate_speech();
  far.insert(far.end(), candidate_speech().begin(), candidate_speech().end());
  const std::size_t talk_from = far.size() / 2 + 8000;
  Samples talk(talk_from, 0);
  talk.insert(talk.end(), interviewer_speech().begin(), interviewer_speech().end());
  talk.resize(far.size(), 0);
  const Samples near = testing::mixed(talk, testing::room_echo(far, 80ms, 0.3));
  const Samples out = cancelled(far, near);
  ASSERT_EQ(out.size(), near.size());

  // Over the interviewer's words the output holds most of their energy, and follows them: the
  // correlation with the words alone, at the canceller's own small delay, is high.
  const std::size_t to = talk_from + interviewer_speech().size();
  const double kept_db =
      10 * std::log10(testing::energy(out, talk_from, to) / testing::energy(talk, talk_from, to));
  RecordProperty("kept_db", std::to_string(kept_db));
  EXPECT_GT(kept_db, -6.0);
  double best = 0;
  for (std::size_t lag = 0; lag < 320; ++lag) {
    double cross = 0, own = 0, theirs = 0;
    for (std::size_t i = talk_from; i + lag < to; ++i) {
      cross += double(talk[i]) * out[i + lag];
      own += double(talk[i]) * talk[i];
      theirs += double(out[i + lag]) * out[i + lag];
    }
    best = std::max(best, cross / std::sqrt(own * theirs + 1));
  }
  RecordProperty("correlation", std::to_string(best));
  EXPECT_GT(best, 0.7);
}

TEST(EchoCancellation, LeavesTheMicrophoneAloneWhileNothingPlays) {
  const Samples near = interviewer_speech();
  const Samples out = cancelled(Samples(near.size(), 0), near);
  ASSERT_EQ(out.size(), near.size());
  const double changed_db =
      10 * std::log10(testing::energy(out, 0, out.size()) / testing::energy(near, 0, near.size()));
  EXPECT_NEAR(changed_db, 0.0, 1.0);
}

TEST(EchoCancellation, PassesTheMicrophoneOnAsCapturedWhileItDoesNotHearTheFarEnd) {
  struct Case {
    std::string name;
    Samples far;
    Samples near;
  };
  // The far end plays loud and the microphone hears something else entirely (a headset, or the
  // output going somewhere the microphone cannot hear): there is no echo to take out, so the
  // microphone's audio goes on to the bit. Also when the microphone has been silent (muted) while
  // the far end talked, and its first words come in over the far end's.
  Samples interviewer = interviewer_speech();
  interviewer.resize(candidate_speech().size(), 0);
  for (const Case& c :
       {Case{"speech_over_speech", candidate_speech(),
             testing::mixed(interviewer, testing::noise(6s, 3, -50))},
        Case{"speech_after_silence", candidate_speech(), testing::delayed(interviewer, 4500ms)},
        Case{"noise_over_noise", testing::noise(6s, 1, -6), testing::noise(6s, 2, -30)}}) {
    const Samples out = cancelled(c.far, c.near);
    EXPECT_TRUE(out == c.near) << c.name;
  }
}

TEST(EchoCancellation, PassesTheMicrophoneOnAsCapturedAgainOnceTheEchoHasGone) {
  // Loudspeakers for six seconds, then a headset: the microphone hears its own noise alone.
  constexpr std::size_t second = 16000;
  const Samples far = testing::noise(22s);
  Samples near = testing::room_echo(far, 60ms, 0.5);
  const std::size_t headset_from = 6 * second;
  const Samples own = testing::noise(22s, 2, -45);
  std::copy(own.begin() + headset_from, own.end(), near.begin() + headset_from);
  const Samples out = cancelled(far, near);
  ASSERT_EQ(out.size(), near.size());

  // The echo was taken out while it was there, and the microphone goes on as captured once the
  // echo has not been heard for a while (about eleven seconds here: the delay estimate's sums
  // forget a strong echo slowly).
  const auto part = [](const Samples& s, std::size_t from, std::size_t to) {
    return Samples(s.begin() + static_cast<std::ptrdiff_t>(from),
                   s.begin() + static_cast<std::ptrdiff_t>(to));
  };
  EXPECT_GT(erle_db(part(near, 4 * second, headset_from), part(out, 4 * second, headset_from), 0),
            20.0);
  const std::size_t passed_from = 20 * second;
  EXPECT_TRUE(std::equal(out.begin() + passed_from, out.end(), near.begin() + passed_from));
}

TEST(EchoCancellation, AfterADeviceChangeTheMicrophonePassesAsCapturedUntilAnEchoIsFoundAgain) {
  // Loudspeakers for six seconds, then the user plugs in a headset: the microphone hears its own
  // noise alone. Told of the change, the canceller forgets the echo it had found at once, where
  // it would otherwise go on suppressing for seconds an echo that is no longer there.
  constexpr std::size_t second = 16000;
  const Samples far = testing::noise(9s);
  Samples near = testing::room_echo(far, 60ms, 0.5);
  const std::size_t headset_from = 6 * second;
  const Samples own = testing::noise(9s, 2, -45);
  std::copy(own.begin() + headset_from, own.end(), near.begin() + headset_from);

  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 100000);
  Expected<EchoCancellation> canceller = EchoCancellation::start(std::move(sender));
  ASSERT_TRUE(canceller.ok()) << canceller.error();
  const auto log = parlevo::testing::RecordingLog::install();
  const auto start = CaptureClock::now();
  const auto push = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += frame) {
      canceller->play(std::array{block_of(far, at, frame, start)});
      canceller->hear(std::array{block_of(near, at, frame, start)});
    }
  };
  push(0, headset_from);
  ASSERT_EQ(receiver.queued(), headset_from / frame);  // all cleaned before the change
  canceller->restart();
  push(headset_from, near.size());
  canceller->end_far_end();
  canceller->end_near_end();
  const Samples out = samples_of(drained(receiver));
  ASSERT_EQ(out.size(), near.size());

  const auto part = [](const Samples& s, std::size_t from, std::size_t to) {
    return Samples(s.begin() + static_cast<std::ptrdiff_t>(from),
                   s.begin() + static_cast<std::ptrdiff_t>(to));
  };
  EXPECT_GT(erle_db(part(near, 4 * second, headset_from), part(out, 4 * second, headset_from), 0),
            20.0);
  EXPECT_TRUE(std::equal(out.begin() + headset_from, out.end(), near.begin() + headset_from));
  EXPECT_TRUE(log->contains(
      "INFO Echo cancellation: a capture device changed, looking for the echo afresh"));
}

TEST(EchoCancellation, SilenceStaysSilence) {
  struct Case {
    std::string name;
    Samples far;
  };
  // Nothing played, and speech played where the microphone cannot hear it (a headset).
  for (const Case& c :
       {Case{"silent_far_end", Samples(32000, 0)}, Case{"unheard_far_end", candidate_speech()}}) {
    const Samples out = cancelled(c.far, Samples(c.far.size(), 0));
    EXPECT_EQ(out.size(), c.far.size()) << c.name;
    EXPECT_LE(testing::energy(out, 0, out.size()), 0.0) << c.name;
  }
}

TEST(EchoCancellation, MicrophoneFramesWaitingForTheFarEndGoOutOnceItComes) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 1000);
  Expected<EchoCancellation> canceller = EchoCancellation::start(std::move(sender));
  ASSERT_TRUE(canceller.ok());
  const auto start = CaptureClock::now();
  std::vector<CapturedBlock> near;
  std::vector<CapturedBlock> far;
  for (int n = 0; n < 3; ++n) {
    near.push_back({start + n * 10ms, Samples(frame, 100)});
    far.push_back({start + n * 10ms, Samples(frame, 0)});
  }
  canceller->hear(near);
  EXPECT_EQ(receiver.queued(), 0u);  // held for the far end of the same moment

  // Both streams stay open: the far end's audio alone lets them go.
  canceller->play(far);
  EXPECT_EQ(receiver.queued(), 3u);
}

TEST(EchoCancellation, SendsEveryMicrophoneSampleInTenMillisecondChunksAndEndsWithIt) {
  // Blocks of 7 ms: frames straddle blocks, and the last 7 ms go out as a shorter chunk.
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 1000);
  Expected<EchoCancellation> canceller = EchoCancellation::start(std::move(sender));
  ASSERT_TRUE(canceller.ok());
  // The far end has ended before the microphone starts: frames go out without waiting for it.
  canceller->end_far_end();
  const auto start = CaptureClock::now();
  for (int n = 0; n < 11; ++n)
    canceller->hear(std::array{CapturedBlock{start + n * 7ms, Samples(112, 0)}});
  EXPECT_EQ(receiver.queued(), 7u);
  EXPECT_FALSE(receiver.closed());
  canceller->end_near_end();
  std::vector<std::size_t> sizes;
  for (const AudioChunk& chunk : drained(receiver))
    sizes.push_back(chunk.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{320, 320, 320, 320, 320, 320, 320, 224}));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

TEST(EchoCancellation, HoldsOnlyAFewSecondsOfTheFarEndWhileTheMicrophoneIsSilent) {
  // The microphone's stream has failed: its way in stays open, and nothing comes through it.
  // Ten minutes of the system audio, with the capture times it would have, must not pile up.
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 1000);
  Expected<EchoCancellation> canceller = EchoCancellation::start(std::move(sender));
  ASSERT_TRUE(canceller.ok());
  const auto start = CaptureClock::now();
  int blocks_fed = 0;
  const auto feed_until = [&](std::chrono::minutes until) {
    constexpr int batch = 50;
    while (blocks_fed * 10ms < until) {
      std::vector<CapturedBlock> blocks;
      for (int n = 0; n < batch; ++n)
        blocks.push_back({start + (blocks_fed + n) * 10ms, Samples(frame, 1000)});
      canceller->play(blocks);
      blocks_fed += batch;
    }
  };
  feed_until(1min);
  const std::size_t heap_after_a_minute = mallinfo2().uordblks;
  feed_until(10min);
  const std::size_t heap_after_ten = mallinfo2().uordblks;
  canceller->end_far_end();
  canceller->end_near_end();
  EXPECT_TRUE(drained(receiver).empty());
  // Nine more minutes held would be 17 MB; the sanitizers' allocators are not glibc's.
  if (!sanitized_build) {
    EXPECT_LT(heap_after_ten, heap_after_a_minute + 1'000'000)
        << heap_after_a_minute << " bytes after a minute, " << heap_after_ten << " after ten";
  }
}

// The stage between the capture threads and the speaker channels, on a runtime thread of its
// own, fed as the threads feed it: one chunk every 10 ms.
struct StageRun {
  boost::asio::io_context io;
  Channel<AudioChunk> interviewer = make_channel<AudioChunk>(io.get_executor(), 100000);
  Channel<AudioChunk> candidate = make_channel<AudioChunk>(io.get_executor(), 100000);
  std::shared_ptr<parlevo::testing::RecordingLog> log = parlevo::testing::RecordingLog::install();
  SessionActivity activity;
  CaptureStageInputs inputs;
  std::thread runtime;

  StageRun() {
    Expected<CaptureStageInputs> started = start_echo_cancelling_stage(
        io.get_executor(), interviewer.sender, candidate.sender, activity);
    EXPECT_TRUE(started.ok());
    if (started)
      inputs = std::move(*started);
    interviewer.sender.reset();
    candidate.sender.reset();
    runtime = std::thread([this] { io.run(); });
  }

  ~StageRun() {
    io.stop();
    runtime.join();
  }

  void play(const Samples& system_audio, const Samples& microphone) {
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < std::max(system_audio.size(), microphone.size()); at += frame) {
      auto block = [at](const Samples& s) {
        return std::span(s).subspan(std::min(at, s.size()),
                                    std::min(frame, s.size() - std::min(at, s.size())));
      };
      if (inputs.system_audio && at < system_audio.size())
        inputs.system_audio.try_send(encode_chunk(block(system_audio)));
      if (at < microphone.size())
        inputs.microphone.try_send(encode_chunk(block(microphone)));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    inputs.system_audio.reset();
    inputs.microphone.reset();
  }
};

TEST(EchoCancellingStage, PassesTheSystemAudioOnAndCleansTheMicrophone) {
  StageRun run;
  // Played in real time. The microphone goes through unchanged until the echo's delay is found,
  // which on noise takes one to three seconds, the more the busier the machine (the capture
  // times jitter with the scheduling): the echo's reduction is measured over the last three.
  const Samples far = testing::noise(7s);
  const Samples near = testing::room_echo(far, 60ms, 0.5);
  run.play(far, near);

  EXPECT_EQ(samples_of(drained(run.candidate.receiver)), far);
  const Samples out = samples_of(drained(run.interviewer.receiver));
  ASSERT_EQ(out.size(), near.size());
  const double erle = erle_db(near, out, 4.0 / 7.0);
  RecordProperty("erle_db", std::to_string(erle));
  // Under the sanitizers, with other tests running beside it, the reduction has come out near
  // 7 dB in some runs; the instrumented build checks the stage's threads and memory, the plain
  // build its cancelling.
  if (!sanitized_build) {
    EXPECT_GT(erle, 20.0);
  }
  const auto messages = run.log->messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "INFO Echo cancellation: on"), 1);
}

TEST(EchoCancellingStage, LosesNoMicrophoneAudioWhileTheSystemAudioIsLateToStart) {
  StageRun run;
  // An idle output's monitor delivers nothing until something plays: the microphone's audio is
  // held meanwhile, longer than the stage waits, and then handed to the canceller at once.
  // It comes as the sound server hands it over: 100 ms fragments in real time, each fragment's
  // 10 ms chunks together.
  const Samples near = testing::noise(2500ms, 7, -30);
  constexpr std::size_t fragment = 10 * frame;
  for (std::size_t at = 0; at < near.size(); at += fragment) {
    std::vector<AudioChunk> chunks;
    for (std::size_t chunk = at; chunk < at + fragment; chunk += frame)
      chunks.push_back(encode_chunk(std::span(near).subspan(chunk, frame)));
    ASSERT_EQ(run.inputs.microphone.try_send_all(chunks), chunks.size());
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(run.inputs.system_audio.try_send(encode_chunk(Samples(frame, 0))));
  run.inputs.system_audio.reset();
  run.inputs.microphone.reset();

  // No echo is heard, so the microphone's audio goes on exactly as captured, all of it.
  EXPECT_EQ(samples_of(drained(run.interviewer.receiver)), near);
}

TEST(EchoCancellingStage, TellsTheCancellerWhenACaptureThreadMovedToAnotherDevice) {
  StageRun run;
  run.activity.note_device_switch();
  const Samples far = testing::noise(300ms);
  run.play(far, testing::room_echo(far, 60ms, 0.5));
  drained(run.interviewer.receiver);
  const auto messages = run.log->messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "INFO Echo cancellation: a capture device changed, looking for the echo "
                       "afresh"),
            1);
}

TEST(EchoCancellingStage, PassesTheMicrophoneOnUnchangedWhenTheSystemAudioFailed) {
  StageRun run;
  run.inputs.system_audio.reset();                  // the system audio's device could not be opened
  const Samples near = testing::noise(1s, 5, -30);  // sent in blocks of odd lengths
  std::vector<AudioChunk> sent;
  for (std::size_t at = 0; at < near.size(); at += 97) {
    sent.push_back(
        encode_chunk(std::span(near).subspan(at, std::min<std::size_t>(97, near.size() - at))));
    ASSERT_TRUE(run.inputs.microphone.try_send(sent.back()));
  }
  run.inputs.microphone.reset();

  EXPECT_EQ(drained(run.interviewer.receiver), sent);
  EXPECT_TRUE(drained(run.candidate.receiver).empty());
  EXPECT_TRUE(run.log->contains("INFO Echo cancellation: off (system audio failed)"));
  EXPECT_FALSE(run.log->contains("INFO Echo cancellation: on"));
}

TEST(EchoCancellingStage, NamesTheMicrophoneWhenItsChannelClosesBeforeTheSystemAudioStarts) {
  StageRun run;
  const std::vector<AudioChunk> microphone{encode_chunk(Samples(frame, 3))};
  ASSERT_TRUE(run.inputs.microphone.try_send(microphone[0]));
  run.inputs.microphone.reset();
  EXPECT_EQ(drained(run.interviewer.receiver), microphone);

  // The system audio still reaches its speaker, unchanged.
  const std::vector<AudioChunk> system_audio{encode_chunk(Samples(frame, 9))};
  ASSERT_TRUE(run.inputs.system_audio.try_send(system_audio[0]));
  run.inputs.system_audio.reset();
  EXPECT_EQ(drained(run.candidate.receiver), system_audio);
  EXPECT_TRUE(run.log->contains("INFO Echo cancellation: off (microphone ended)"));
  EXPECT_FALSE(run.log->contains("INFO Echo cancellation: off (system audio failed)"));
}

struct DelayCase {
  std::string name;
  bool speech;
  std::chrono::milliseconds delay;
};

class DelayEstimate : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayEstimate, FindsTheEchosDelay) {
  const DelayCase& c = GetParam();
  const Samples far = c.speech ? candidate_speech() : testing::noise(4s);
  const Samples near =
      testing::mixed(testing::room_echo(far, c.delay, 0.4), testing::noise(4s, 2, -40));
  EchoDelayEstimator estimator(500ms);
  EchoFrame far_frame{}, near_frame{};
  for (std::size_t at = 0; at + frame <= far.size(); at += frame) {
    std::copy_n(far.begin() + at, frame, far_frame.begin());
    std::copy_n(near.begin() + at, frame, near_frame.begin());
    estimator.add(far_frame, near_frame);
  }
  ASSERT_TRUE(estimator.delay().has_value());
  EXPECT_NEAR(estimator.delay()->count(), c.delay.count(), 5);
}

INSTANTIATE_TEST_SUITE_P(Rooms, DelayEstimate,
                         ::testing::Values(DelayCase{"noise_0ms", false, 0ms},
                                           DelayCase{"noise_45ms", false, 45ms},
                                           DelayCase{"noise_480ms", false, 480ms},
                                           DelayCase{"speech_30ms", true, 30ms},
                                           DelayCase{"speech_120ms", true, 120ms},
                                           DelayCase{"speech_300ms", true, 300ms}),
                         [](const auto& info) { return info.param.name; });

TEST(DelayEstimate, GivesNoneWhileTheMicrophoneDoesNotHearTheFarEnd) {
  const Samples far = candidate_speech();
  const Samples near = interviewer_speech();
  EchoDelayEstimator estimator(500ms);
  EchoFrame far_frame{}, near_frame{};
  for (std::size_t at = 0; at + frame <= far.size(); at += frame) {
    std::copy_n(far.begin() + at, frame, far_frame.begin());
    near_frame.fill(0);
    if (at + frame <= near.size())
      std::copy_n(near.begin() + at, frame, near_frame.begin());
    estimator.add(far_frame, near_frame);
  }
  EXPECT_FALSE(estimator.delay().has_value());
}

}  // namespace
}  // namespace parlevo::audio
