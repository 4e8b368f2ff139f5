#include "audio/capture/echo_cancellation.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <span>
#include <utility>

#include "audio/capture/conversion.hpp"
#include "audio/capture/echo_canceller.hpp"
#include "audio/capture/echo_delay_estimator.hpp"
#include "lib/logging.hpp"

namespace parlevo::audio {

using namespace std::chrono_literals;

namespace {

using Position = std::int64_t;  // samples at 16 kHz since the session's time origin

constexpr Position samples_in(CaptureClock::duration span) {
  return std::chrono::duration_cast<std::chrono::microseconds>(span).count() * target_sample_rate /
         1'000'000;
}

// Places one stream's blocks on the shared time line. Blocks follow one another without gaps
// while the capture times agree with that within `tolerance`; capture times jitter with the
// scheduling of the sound server's callbacks, counted samples do not. A stream that lost audio,
// or whose clock drifted, is placed anew by its capture time.
class StreamTimeline {
 public:
  explicit StreamTimeline(CaptureClock::time_point origin) : origin_(origin) {}

  Position place(const CapturedBlock& block) {
    const Position measured = samples_in(block.captured_at - origin_);
    Position position = measured;
    if (next_ && std::abs(measured - *next_) <= tolerance)
      position = *next_;
    next_ = position + static_cast<Position>(block.samples.size());
    return position;
  }

 private:
  static constexpr Position tolerance = samples_in(100ms);
  CaptureClock::time_point origin_;
  std::optional<Position> next_;
};

// The far end's recent audio by position; silence wherever nothing was captured. It holds at most
// `limit` samples, the newest: the microphone's frames move its start on as they are cleaned,
// but none come while the microphone's stream has failed, and the far end's audio keeps coming.
class FarEndHistory {
 public:
  explicit FarEndHistory(Position limit) : limit_(limit) {}

  void write(Position position, const std::vector<std::int16_t>& samples) {
    if (samples_.empty())
      start_ = position;
    if (position > end())
      samples_.insert(samples_.end(), static_cast<std::size_t>(position - end()), 0);
    // Audio placed over audio already held (a stream placed anew a little earlier) keeps what
    // is there.
    const auto overlap = static_cast<std::size_t>(
        std::clamp<Position>(end() - position, 0, static_cast<Position>(samples.size())));
    samples_.insert(samples_.end(), samples.begin() + static_cast<std::ptrdiff_t>(overlap),
                    samples.end());
    forget_before(end() - limit_);
  }

  EchoFrame read(Position position) const {
    EchoFrame frame{};
    for (std::size_t i = 0; i < frame.size(); ++i) {
      const Position at = position + static_cast<Position>(i);
      if (at >= start_ && at < end())
        frame[i] = samples_[static_cast<std::size_t>(at - start_)];
    }
    return frame;
  }

  Position end() const { return start_ + static_cast<Position>(samples_.size()); }

  void forget_before(Position position) {
    const auto old = static_cast<std::size_t>(
        std::clamp<Position>(position - start_, 0, static_cast<Position>(samples_.size())));
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(old));
    start_ += static_cast<Position>(old);
  }

 private:
  Position limit_;
  Position start_ = 0;
  std::deque<std::int16_t> samples_;
};

// The microphone's audio cut into 10 ms frames, each with the position of its first sample.
class NearEndFrames {
 public:
  struct Frame {
    Position position;
    EchoFrame samples;
  };

  void add(Position position, const std::vector<std::int16_t>& samples) {
    for (const std::int16_t sample : samples) {
      if (filled_ == 0)
        pending_.position = position;
      pending_.samples[filled_++] = sample;
      ++position;
      if (filled_ == echo_frame_samples) {
        frames_.push_back(pending_);
        filled_ = 0;
      }
    }
    newest_ = position;
  }

  std::deque<Frame>& complete() { return frames_; }
  Position newest() const { return newest_; }

  // The last, incomplete frame, padded with silence, and how many of its samples are real.
  std::optional<std::pair<Frame, std::size_t>> take_partial() {
    if (filled_ == 0)
      return std::nullopt;
    Frame frame = pending_;
    std::fill(frame.samples.begin() + static_cast<std::ptrdiff_t>(filled_), frame.samples.end(), 0);
    return std::pair{frame, std::exchange(filled_, 0)};
  }

 private:
  std::deque<Frame> frames_;
  Frame pending_{};
  std::size_t filled_ = 0;
  Position newest_ = 0;
};

// The longest echo delay looked for: loudspeakers behind a long output buffer (Bluetooth, a
// busy sound server) return their sound a few hundred milliseconds late.
constexpr auto longest_echo_delay = 500ms;
// The canceller tolerates a delay given too short far better than one given too long, so the
// estimate is handed over a little short.
constexpr auto delay_headroom = 10ms;
// A microphone frame waits at most this long for the far end's audio of the same moment; after
// that the far end's missing audio counts as silence.
constexpr Position far_end_wait = samples_in(200ms);
// Far-end audio older than this is never read again.
constexpr Position far_end_kept = samples_in(1s);
// The far end's audio is read beside the microphone's of the same moment. The two streams'
// fragments come within a fraction of a second of each other, and the stage's channels hold a few
// seconds at most while the runtime is busy: far-end audio further ahead of the microphone's than
// that is never read, and the history holds no more than this.
constexpr Position far_end_history_limit = far_end_kept + samples_in(4s);
// How long the far end must have been silent before the canceller rests (see Cleaner::clean): its
// silence must reach further back than any echo and the canceller's filter, so that all the
// canceller holds of the far end is silence too when it takes up again.
constexpr std::size_t silent_frames_before_resting = 1s / 10ms;

bool is_silent(const EchoFrame& frame) {
  return std::all_of(frame.begin(), frame.end(), [](std::int16_t sample) { return sample == 0; });
}

}  // namespace

class EchoCancellation::Cleaner {
 public:
  Cleaner(EchoCanceller canceller, ChunkSender cleaned)
      : canceller_(std::move(canceller)),
        cleaned_(std::move(cleaned)),
        estimator_(longest_echo_delay) {}

  void play(std::span<const CapturedBlock> blocks) {
    for (const CapturedBlock& block : blocks)
      far_.write(far_timeline_.place(block), block.samples);
    clean_ready_frames();
  }

  void hear(std::span<const CapturedBlock> blocks) {
    for (const CapturedBlock& block : blocks)
      near_.add(near_timeline_.place(block), block.samples);
    clean_ready_frames();
  }

  void end_far_end() {
    far_ended_ = true;
    clean_ready_frames();
  }

  void end_near_end() {
    near_ended_ = true;
    clean_ready_frames();
    if (auto partial = near_.take_partial()) {
      add_outgoing(clean(partial->first), partial->second);
      send_outgoing();
    }
  }

  // A capture device changed: the echo's path is another one now, or there is none. What was
  // learnt of the old one would only distort the new microphone's audio, so it goes, and the
  // microphone passes unchanged until the new path is found.
  void restart() {
    logging::info("Echo cancellation: a capture device changed, looking for the echo afresh");
    far_ = FarEndHistory{far_end_history_limit};
    far_timeline_ = StreamTimeline(origin_);
    near_timeline_ = StreamTimeline(origin_);
    estimator_ = EchoDelayEstimator(longest_echo_delay);
    silent_far_frames_ = 0;
    if (Expected<EchoCanceller> fresh = EchoCanceller::create())
      canceller_ = std::move(*fresh);
  }

 private:
  // Cleans the microphone's frames whose far end has come (or is given up on) and sends them on;
  // a frame whose far end has yet to come waits, with all after it.
  void clean_ready_frames() {
    auto& frames = near_.complete();
    while (!frames.empty()) {
      NearEndFrames::Frame& frame = frames.front();
      const bool far_end_there = far_.end() >= frame.position + Position{echo_frame_samples};
      const bool waited_enough = near_.newest() - frame.position > far_end_wait;
      if (!far_end_there && !waited_enough && !far_ended_ && !near_ended_)
        break;
      add_outgoing(clean(frame), echo_frame_samples);
      frames.pop_front();
    }
    send_outgoing();
  }

  EchoFrame clean(const NearEndFrames::Frame& frame) {
    const EchoFrame far = far_.read(frame.position);
    far_.forget_before(frame.position - far_end_kept);
    EchoFrame near = frame.samples;
    estimator_.add(far, near);
    const std::optional<std::chrono::milliseconds> echo_delay = estimator_.delay();
    if (echo_delay.has_value() != echo_heard_) {
      echo_heard_ = echo_delay.has_value();
      if (echo_heard_)
        logging::info("Echo cancellation: echo of the system audio heard, {} ms late",
                      echo_delay->count());
      else
        logging::info("Echo cancellation: echo of the system audio no longer heard");
    }
    // While no echo is heard the canceller's output is not used (see below); once the far end has
    // played nothing for a while, it has nothing to learn either, and it rests. Most of the
    // runtime's work while capturing is the canceller's, and the far end is silent whenever the
    // candidate is, or nothing plays at all.
    silent_far_frames_ = is_silent(far) ? silent_far_frames_ + 1 : 0;
    if (!echo_delay && silent_far_frames_ > silent_frames_before_resting)
      return frame.samples;
    const auto delay = std::max(echo_delay.value_or(0ms) - delay_headroom, 0ms);
    Status played = canceller_.play(far);
    Status cleaned = played ? canceller_.clean(near, delay) : played;
    if (!cleaned) {
      // The microphone's audio goes on as captured rather than not at all.
      if (!failure_logged_)
        logging::error("Echo cancellation error: {}", cleaned.error());
      failure_logged_ = true;
      return frame.samples;
    }
    // While the microphone is not found to hear the far end there is no echo to take out, and
    // the canceller's suppression, which acts whenever the far end is loud, would only alter the
    // microphone's own sound: the frame goes on as captured. The canceller has seen both streams
    // all along, so it has adapted by the time an echo is heard. Its output lags its input by a
    // few milliseconds, which the switch repeats once (or skips once, on the way back): too short
    // for a listener or a recogniser to notice.
    return echo_delay ? near : frame.samples;
  }

  void add_outgoing(const EchoFrame& frame, std::size_t samples) {
    outgoing_.push_back(encode_chunk(std::span(frame.data(), samples)));
  }

  // The frames cleaned in one pass (those of one capture fragment, mostly) go on together, after
  // the pass, and the upload is woken once for them, not once per frame.
  void send_outgoing() {
    if (outgoing_.empty())
      return;
    cleaned_.try_send_all(outgoing_);
    outgoing_.clear();
  }

  EchoCanceller canceller_;
  ChunkSender cleaned_;
  EchoDelayEstimator estimator_;
  CaptureClock::time_point origin_ = CaptureClock::now();
  StreamTimeline far_timeline_{origin_};
  StreamTimeline near_timeline_{origin_};
  FarEndHistory far_{far_end_history_limit};
  NearEndFrames near_;
  std::vector<AudioChunk> outgoing_;
  std::size_t silent_far_frames_ = 0;
  bool far_ended_ = false;
  bool near_ended_ = false;
  bool echo_heard_ = false;
  bool failure_logged_ = false;
};

Expected<EchoCancellation> EchoCancellation::start(ChunkSender cleaned) {
  Expected<EchoCanceller> canceller = EchoCanceller::create();
  if (!canceller)
    return fail(canceller.error());
  return EchoCancellation(std::make_unique<Cleaner>(std::move(*canceller), std::move(cleaned)));
}

EchoCancellation::EchoCancellation(std::unique_ptr<Cleaner> cleaner)
    : cleaner_(std::move(cleaner)) {}
EchoCancellation::EchoCancellation(EchoCancellation&&) noexcept = default;
EchoCancellation& EchoCancellation::operator=(EchoCancellation&&) noexcept = default;
EchoCancellation::~EchoCancellation() = default;

void EchoCancellation::play(std::span<const CapturedBlock> blocks) {
  if (cleaner_)
    cleaner_->play(blocks);
}

void EchoCancellation::hear(std::span<const CapturedBlock> blocks) {
  if (cleaner_)
    cleaner_->hear(blocks);
}

void EchoCancellation::end_far_end() {
  if (cleaner_)
    cleaner_->end_far_end();
}

void EchoCancellation::end_near_end() {
  if (cleaner_)
    std::exchange(cleaner_, nullptr)->end_near_end();
}

void EchoCancellation::restart() {
  if (cleaner_)
    cleaner_->restart();
}

}  // namespace parlevo::audio
