#include "audio/capture/echo_cancelling_stage.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/capture/conversion.hpp"
#include "audio/capture/echo_cancellation.hpp"
#include "lib/logging.hpp"

namespace parlevo::audio {
namespace {

namespace asio = boost::asio;

enum class Source { microphone, system_audio };

CaptureClock::duration length_of(const AudioChunk& chunk) {
  return std::chrono::microseconds(chunk.size() / 2 * 1'000'000 / target_sample_rate);
}

class EchoCancellingStage {
 public:
  EchoCancellingStage(ChunkSender interviewer, ChunkSender candidate, EchoCancellation canceller,
                      SessionActivity activity)
      : interviewer_(std::move(interviewer)),
        candidate_(std::move(candidate)),
        canceller_(std::move(canceller)),
        activity_(std::move(activity)),
        device_switches_(activity_.device_switches()) {}

  // Chunks of one source, oldest first, taken off its channel together at `taken`. They were
  // sent one after another as the sound server delivered them, the last one just before `taken`:
  // their capture times are reckoned back from there. What goes to the canceller goes as one
  // batch.
  void take(Source source, std::vector<AudioChunk>& chunks, CaptureClock::time_point taken) {
    // A capture thread moves to another device before that device's first chunk is sent, so the
    // move is seen here no later than with that chunk.
    if (const std::uint64_t switches = activity_.device_switches(); switches != device_switches_) {
      device_switches_ = switches;
      canceller_.restart();
    }
    CaptureClock::time_point captured_at = taken;
    for (const AudioChunk& chunk : chunks)
      captured_at -= length_of(chunk);
    for (AudioChunk& chunk : chunks) {
      const CaptureClock::time_point next = captured_at + length_of(chunk);
      if (source == Source::system_audio)
        take_system_audio(std::move(chunk), captured_at);
      else
        take_microphone(std::move(chunk), captured_at);
      captured_at = next;
    }
    if (source == Source::system_audio)
      canceller_.play(to_canceller_);  // the candidate's own audio went on unchanged
    else
      canceller_.hear(to_canceller_);
    to_canceller_.clear();
  }

  // The source's channel has closed and everything it held has been taken.
  void end(Source source) {
    if (mode_ == Mode::undecided)
      decide(Mode::passing,
             source == Source::system_audio ? "system audio failed" : "microphone ended");
    if (source == Source::system_audio) {
      // From here on the canceller takes the far end as silent.
      canceller_.end_far_end();
      candidate_.reset();
    } else {
      // The canceller cleans what it holds, sends it and then releases its own sending end.
      // Nothing is left to clean of the system audio from here on: it only goes on to its
      // speaker.
      canceller_.end_near_end();
      interviewer_.reset();
      mode_ = Mode::passing;
    }
  }

 private:
  enum class Mode { undecided, cancelling, passing };

  void take_system_audio(AudioChunk chunk, CaptureClock::time_point captured_at) {
    if (mode_ == Mode::undecided)
      decide(Mode::cancelling, {});
    if (mode_ == Mode::cancelling)
      to_canceller_.push_back({captured_at, decode_chunk(chunk)});
    candidate_.try_send(std::move(chunk));
  }

  void take_microphone(AudioChunk chunk, CaptureClock::time_point captured_at) {
    switch (mode_) {
      case Mode::undecided:
        held_.push_back({captured_at, std::move(chunk)});
        // A system audio that neither starts nor fails keeps the microphone waiting no longer
        // than the speaker channel could hold; the canceller then takes all of it at once.
        if (held_.size() >= speaker_channel_capacity)
          decide(Mode::cancelling, {});
        break;
      case Mode::cancelling:
        to_canceller_.push_back({captured_at, decode_chunk(chunk)});
        break;
      case Mode::passing:
        interviewer_.try_send(std::move(chunk));
        break;
    }
  }

  // `why_off`: what made the stage pass the audio on as it is.
  void decide(Mode mode, std::string_view why_off) {
    mode_ = mode;
    if (mode == Mode::cancelling) {
      logging::info("Echo cancellation: on");
      std::vector<CapturedBlock> blocks;
      for (const HeldChunk& held : held_)
        blocks.push_back({held.captured_at, decode_chunk(held.chunk)});
      canceller_.hear(blocks);
    } else {
      logging::info("Echo cancellation: off ({})", why_off);
      canceller_.end_near_end();
      for (HeldChunk& held : held_)
        interviewer_.try_send(std::move(held.chunk));
    }
    held_.clear();
  }

  // A microphone chunk from before the decision, unchanged, with its capture time.
  struct HeldChunk {
    CaptureClock::time_point captured_at;
    AudioChunk chunk;
  };

  ChunkSender interviewer_;
  ChunkSender candidate_;
  EchoCancellation canceller_;
  SessionActivity activity_;
  std::uint64_t device_switches_;
  Mode mode_ = Mode::undecided;
  std::deque<HeldChunk> held_;
  // The blocks of the batch being taken, on their way to the canceller.
  std::vector<CapturedBlock> to_canceller_;
};

// Hands each batch of one source's chunks to the stage as its channel wakes, and its end once the
// channel has closed and been drained.
asio::awaitable<void> pump(std::shared_ptr<EchoCancellingStage> stage, Source source,
                           ChunkReceiver chunks) {
  std::vector<AudioChunk> batch;
  for (;;) {
    co_await chunks.async_wait_ready(asio::use_awaitable);
    chunks.drain(batch);
    stage->take(source, batch, CaptureClock::now());
    batch.clear();
    if (chunks.closed_and_drained()) {
      stage->end(source);
      co_return;
    }
  }
}

// Nothing on the session's executor may end the process; the speaker channels close once the
// stage is gone.
void log_failure(const std::exception_ptr& failure) {
  if (!failure)
    return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logging::error("Echo cancellation error: {}", e.what());
  }
}

}  // namespace

Expected<CaptureStageInputs> start_echo_cancelling_stage(asio::any_io_executor executor,
                                                         const ChunkSender& interviewer,
                                                         const ChunkSender& candidate,
                                                         const SessionActivity& activity) {
  Expected<EchoCancellation> canceller = EchoCancellation::start(interviewer);
  if (!canceller)
    return fail(canceller.error());
  // Both sources' coroutines share the stage: a strand runs them one at a time.
  const auto strand = asio::make_strand(std::move(executor));
  auto microphone = make_channel<AudioChunk>(strand, speaker_channel_capacity,
                                             interviewer.drop_account(DropPlace::echo_queue_full));
  auto system_audio = make_channel<AudioChunk>(strand, speaker_channel_capacity,
                                               candidate.drop_account(DropPlace::echo_queue_full));
  auto stage = std::make_shared<EchoCancellingStage>(interviewer, candidate, std::move(*canceller),
                                                     activity);
  asio::co_spawn(strand, pump(stage, Source::system_audio, std::move(system_audio.receiver)),
                 [](const std::exception_ptr& failure) { log_failure(failure); });
  asio::co_spawn(strand, pump(std::move(stage), Source::microphone, std::move(microphone.receiver)),
                 [](const std::exception_ptr& failure) { log_failure(failure); });
  return CaptureStageInputs{std::move(microphone.sender), std::move(system_audio.sender)};
}

}  // namespace parlevo::audio
