#pragma once
// Finds how long the played audio takes to come back into the microphone, from the two streams
// alone: how the loudness of the far end and of the microphone changes from moment to moment is
// compared at every delay up to a limit, and the delay at which they match best wins once the match
// is clear. Once no delay has matched clearly for a while, the microphone no longer hears the far
// end (a headset was put on) and the estimate is withdrawn.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "audio/capture/echo_canceller.hpp"

namespace parlevo::audio {

class EchoDelayEstimator {
 public:
  // Contours are taken in steps of this many samples (2.5 ms): fine enough for a canceller whose
  // filter spans tens of milliseconds.
  static constexpr std::size_t step_samples = 40;

  explicit EchoDelayEstimator(std::chrono::milliseconds longest_delay);

  // The far end's and the microphone's frames of the same moment.
  void add(const EchoFrame& far, const EchoFrame& near);

  // The current estimate; none until the far end has been heard clearly in the microphone, and
  // none again once it has not been heard for a while.
  std::optional<std::chrono::milliseconds> delay() const;

 private:
  // A contour value: how much the loudness changed since the step before.
  class Contour {
   public:
    double next(double level);

   private:
    double previous_ = 0;
  };

  void add_step(double far_level, double near_level);
  void choose();

  std::size_t lags_;
  // The far end's latest contour values, newest at `newest_`; index (newest_ - lag) mod size.
  std::vector<double> far_history_;
  std::size_t newest_ = 0;
  std::size_t filled_ = 0;
  Contour far_contour_;
  Contour near_contour_;
  // Per lag, the fading sums of products of the microphone's contour with the delayed far end's,
  // and of the delayed far end's squares; the microphone's squares are the same for every lag.
  std::vector<double> cross_;
  std::vector<double> far_power_;
  double near_power_ = 0;
  std::optional<std::size_t> chosen_lag_;
  std::size_t audible_steps_ = 0;
  std::size_t steps_since_choice_ = 0;
  std::size_t choices_without_match_ = 0;
};

}  // namespace parlevo::audio
