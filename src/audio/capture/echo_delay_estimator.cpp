#include "audio/capture/echo_delay_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace parlevo::audio {
namespace {

constexpr double steps_per_second = double(target_sample_rate) / EchoDelayEstimator::step_samples;
// The sums fade over about four seconds: long enough to span several words, short enough to
// follow a change of the echo path (another output device, a moved microphone).
constexpr double fading = 1.0 - 1.0 / (4.0 * steps_per_second);
// A delay is taken once its normalised correlation stands out: either well above the
// correlations at the other delays, or clearly high (a loud echo in a quiet room).
constexpr double clear_match = 0.5;
constexpr double least_match = 0.05;
constexpr double standing_out = 4.5;
// Among delays that match about as well as the best, the shortest is taken: the direct sound
// comes before its reflections, and an estimate a little short is the safe side for the
// canceller. A new choice replaces the last only when clearly better, so that the estimate does
// not flicker between neighbouring delays.
constexpr double as_well = 0.02;
constexpr double better_by = 0.05;
// A match that stands out from the other delays is taken after half a second of audible far end;
// a merely high one only after two seconds, which a few chance coincidences cannot fake.
constexpr std::size_t steps_before_choosing = 200;
constexpr std::size_t steps_before_trusting_a_high_match = 800;
// The far end is too quiet to teach anything below this mean absolute step (about -60 dBFS).
constexpr double audible_far_level = 30.0;
// A microphone hears at least its own noise, above this (about -80 dBFS); below it, it is muted
// or fed digital silence.
constexpr double live_near_level = 3.0;
// A choice is made every 100 ms.
constexpr std::size_t steps_between_choices = 40;
// The estimate is withdrawn after this many choices in a row without a clear match: four seconds
// of audible far end, as long as the sums take to forget, so that a stretch of double talk, in
// which the microphone's own voice waters the match down, does not withdraw it.
constexpr std::size_t choices_before_withdrawing = 40;

// The mean absolute difference of neighbouring samples: a loudness that weighs the upper
// frequencies, where the voice's detail is, and ignores hum and offsets. Taken as a logarithm so
// that loud words do not outweigh quiet ones.
double step_level(const std::int16_t* samples, std::int16_t before) {
  double sum = 0;
  for (std::size_t i = 0; i < EchoDelayEstimator::step_samples; ++i) {
    sum += std::abs(static_cast<int>(samples[i]) - before);
    before = samples[i];
  }
  return sum / EchoDelayEstimator::step_samples;
}

}  // namespace

// The changes, not the loudness itself: a voice's loudness swells and fades slowly, so it matches
// any other voice's over a broad range of delays, and most of all at its first words, when both
// rise out of silence together. Its changes (the onsets and ends of syllables) are sharp, and
// match the echo's at the echo's delay alone, within a second of speech.
double EchoDelayEstimator::Contour::next(double level) {
  const double value = std::log1p(level);
  return value - std::exchange(previous_, value);
}

EchoDelayEstimator::EchoDelayEstimator(std::chrono::milliseconds longest_delay)
    : lags_(static_cast<std::size_t>(longest_delay.count() * steps_per_second / 1000) + 1),
      far_history_(lags_, 0.0),
      cross_(lags_, 0.0),
      far_power_(lags_, 0.0) {}

void EchoDelayEstimator::add(const EchoFrame& far, const EchoFrame& near) {
  std::int16_t far_before = far[0];
  std::int16_t near_before = near[0];
  for (std::size_t at = 0; at < far.size(); at += step_samples) {
    add_step(step_level(far.data() + at, far_before), step_level(near.data() + at, near_before));
    far_before = far[at + step_samples - 1];
    near_before = near[at + step_samples - 1];
  }
}

void EchoDelayEstimator::add_step(double far_level, double near_level) {
  newest_ = (newest_ + 1) % lags_;
  far_history_[newest_] = far_contour_.next(far_level);
  const double near_value = near_contour_.next(near_level);
  if (filled_ < lags_)
    ++filled_;
  // Only moments whose far end reaches the microphone can tell the delay; the rest would only
  // water the sums down with the microphone's own sounds. Nor can moments at which the
  // microphone hears nothing (muted, or digital silence): the microphone's side of the sums would
  // rest on its next few sounds alone, and the first words spoken into it would match some
  // delay by chance.
  if (far_level < audible_far_level || near_level < live_near_level || filled_ < lags_)
    return;
  near_power_ = near_power_ * fading + near_value * near_value;
  for (std::size_t lag = 0; lag < lags_; ++lag) {
    const double far_value = far_history_[(newest_ + lags_ - lag) % lags_];
    cross_[lag] = cross_[lag] * fading + near_value * far_value;
    far_power_[lag] = far_power_[lag] * fading + far_value * far_value;
  }
  ++audible_steps_;
  if (audible_steps_ >= steps_before_choosing && ++steps_since_choice_ >= steps_between_choices) {
    steps_since_choice_ = 0;
    choose();
  }
}

void EchoDelayEstimator::choose() {
  auto correlation = [this](std::size_t lag) {
    const double power = far_power_[lag] * near_power_;
    return power > 0 ? cross_[lag] / std::sqrt(power) : 0.0;
  };
  std::size_t best = 0;
  for (std::size_t lag = 1; lag < lags_; ++lag)
    if (correlation(lag) > correlation(best))
      best = lag;
  double squares = 0;
  for (std::size_t lag = 0; lag < lags_; ++lag)
    squares += correlation(lag) * correlation(lag);
  const double typical = std::sqrt(squares / static_cast<double>(lags_));
  const double match = correlation(best);
  const bool high = match >= clear_match && audible_steps_ >= steps_before_trusting_a_high_match;
  if (match < least_match || (!high && match < standing_out * typical)) {
    if (chosen_lag_ && ++choices_without_match_ >= choices_before_withdrawing)
      chosen_lag_.reset();
    return;
  }
  choices_without_match_ = 0;
  for (std::size_t lag = 0; lag < best; ++lag)
    if (correlation(lag) >= match - as_well) {
      best = lag;
      break;
    }
  if (!chosen_lag_ || correlation(best) > correlation(*chosen_lag_) + better_by)
    chosen_lag_ = best;
}

std::optional<std::chrono::milliseconds> EchoDelayEstimator::delay() const {
  if (!chosen_lag_)
    return std::nullopt;
  return std::chrono::milliseconds(
      static_cast<long>(std::lround(*chosen_lag_ * 1000.0 / steps_per_second)));
}

}  // namespace parlevo::audio
