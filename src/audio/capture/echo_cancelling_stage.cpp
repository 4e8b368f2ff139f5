#include "audio/capture/echo_cancelling_stage.hpp"

#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "audio/capture/conversion.hpp"
#include "audio/capture/echo_cancellation.hpp"
#include "lib/logging.hpp"

namespace parlevo::audio {
namespace {

std::vector<std::int16_t> samples_of(const AudioChunk& chunk) {
  std::vector<std::int16_t> samples(chunk.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
  return samples;
}

// A chunk as the canceller takes it: its samples, and the time its first sample was captured,
// reckoned back from when the chunk was taken, which follows its sending within a poll interval.
CapturedBlock captured(const AudioChunk& chunk, CaptureClock::time_point taken) {
  const auto length = std::chrono::microseconds(chunk.size() / 2 * 1'000'000 / target_sample_rate);
  return {taken - length, samples_of(chunk)};
}

class EchoCancellingStage {
 public:
  EchoCancellingStage(ChunkReceiver microphone, ChunkReceiver system_audio, ChunkSender interviewer,
                      ChunkSender candidate, EchoInputs canceller)
      : microphone_(std::move(microphone)),
        system_audio_(std::move(system_audio)),
        interviewer_(std::move(interviewer)),
        candidate_(std::move(candidate)),
        canceller_(std::move(canceller)) {}

  void operator()() {
    while (interviewer_ || candidate_) {
      // Whether a channel has closed is read before draining it: nothing arrives after that.
      const bool system_audio_closed = system_audio_.closed();
      const bool microphone_closed = microphone_.closed();
      const auto now = CaptureClock::now();
      if (candidate_)
        pass_system_audio(now, system_audio_closed);
      if (interviewer_)
        pass_microphone(now, microphone_closed);
      std::this_thread::sleep_for(echo_stage_poll_interval);
    }
  }

 private:
  enum class Mode { undecided, cancelling, passing };

  void pass_system_audio(CaptureClock::time_point now, bool closed) {
    while (std::optional<AudioChunk> chunk = system_audio_.try_receive()) {
      if (mode_ == Mode::undecided)
        decide(Mode::cancelling);
      if (mode_ == Mode::cancelling)
        canceller_.far_end.try_push(captured(*chunk, now));
      candidate_.try_send(std::move(*chunk));
    }
    if (!closed)
      return;
    if (mode_ == Mode::undecided)
      decide(Mode::passing);
    // From here on the canceller takes the far end as silent.
    canceller_.far_end.reset();
    candidate_.reset();
  }

  void pass_microphone(CaptureClock::time_point now, bool closed) {
    while (std::optional<AudioChunk> chunk = microphone_.try_receive()) {
      if (mode_ == Mode::undecided) {
        held_.push_back(captured(*chunk, now));
        held_chunks_.push_back(std::move(*chunk));
        // A system audio that neither starts nor fails keeps the microphone waiting no longer
        // than the speaker channel could hold.
        if (held_.size() >= speaker_channel_capacity)
          decide(Mode::cancelling);
      } else if (mode_ == Mode::cancelling) {
        canceller_.near_end.try_push(captured(*chunk, now));
      } else {
        interviewer_.try_send(std::move(*chunk));
      }
    }
    if (!closed)
      return;
    if (mode_ == Mode::undecided)
      decide(Mode::passing);
    // The canceller cleans what it holds, sends it and then releases its own sending end.
    canceller_.near_end.reset();
    interviewer_.reset();
  }

  void decide(Mode mode) {
    mode_ = mode;
    if (mode == Mode::cancelling) {
      logging::info("Echo cancellation: on");
      for (CapturedBlock& block : held_)
        canceller_.near_end.try_push(std::move(block));
    } else {
      logging::info("Echo cancellation: off (system audio failed)");
      canceller_.far_end.reset();
      canceller_.near_end.reset();
      for (AudioChunk& chunk : held_chunks_)
        interviewer_.try_send(std::move(chunk));
    }
    held_.clear();
    held_chunks_.clear();
  }

  ChunkReceiver microphone_;
  ChunkReceiver system_audio_;
  ChunkSender interviewer_;
  ChunkSender candidate_;
  EchoInputs canceller_;
  Mode mode_ = Mode::undecided;
  // The microphone's audio from before the decision, both as the canceller would take it and
  // unchanged.
  std::deque<CapturedBlock> held_;
  std::deque<AudioChunk> held_chunks_;
};

}  // namespace

Expected<CaptureStageInputs> start_echo_cancelling_stage(boost::asio::any_io_executor executor,
                                                         const ChunkSender& interviewer,
                                                         const ChunkSender& candidate) {
  Expected<EchoInputs> canceller = start_echo_cancellation(interviewer);
  if (!canceller)
    return fail(canceller.error());
  auto microphone = make_channel<AudioChunk>(executor, speaker_channel_capacity);
  auto system_audio = make_channel<AudioChunk>(executor, speaker_channel_capacity);
  std::thread([stage = EchoCancellingStage(std::move(microphone.receiver),
                                           std::move(system_audio.receiver), interviewer, candidate,
                                           std::move(*canceller))]() mutable {
    try {
      stage();
    } catch (const std::exception& e) {
      // Nothing on this thread may end the process; the speaker channels close.
      logging::error("Echo cancellation error: {}", e.what());
    }
  }).detach();
  return CaptureStageInputs{std::move(microphone.sender), std::move(system_audio.sender)};
}

}  // namespace parlevo::audio
