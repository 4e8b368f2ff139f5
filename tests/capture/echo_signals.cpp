/*
 * Builds 16 kHz test signals for the echo canceller: seeded Gaussian noise, synthesized speech, a
 * room's delayed and reflected copy of a played signal, and helpers that mix, shift and measure
 * them. Every sample that is generated or summed passes through clamped, so loud sums and gains
 * saturate at the 16-bit limits instead of wrapping around.
 */
#include "echo_signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "common/spoken_audio.hpp"
#include "pcm.hpp"

namespace parlevo::audio::testing {
namespace {

// Sixteen samples per millisecond, i.e. 16 kHz: 250 ms gives 4000 samples.
std::size_t samples_in(std::chrono::milliseconds span) {
  return static_cast<std::size_t>(span.count()) * 16;
}

// Clamping before the cast keeps the double inside int16 range, where the conversion is defined;
// fractions are truncated toward zero.
std::int16_t clamped(double value) {
  return static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
}

}  // namespace

Samples noise(std::chrono::milliseconds length, unsigned seed, double level_db) {
  std::mt19937 generator(seed);
  // For zero-mean noise the standard deviation is the RMS, so -20 dBFS gives 32768 × 10^(-1) =
  // 3276.8.
  std::normal_distribution<double> distribution(0, 32768 * std::pow(10.0, level_db / 20));
  Samples samples(samples_in(length));
  for (std::int16_t& sample : samples)
    sample = clamped(distribution(generator));
  return samples;
}

Samples speech(const char* text, const char* voice) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("parlevo-echo-speech-" + std::to_string(::getpid()) + "-" + voice);
  std::filesystem::create_directories(folder);
  const std::vector<std::uint8_t> bytes =
      parlevo::dev::spoken_pcm16k(text, {.before = 0.3, .after = 0.3}, folder, voice);
  std::filesystem::remove_all(folder);
  return samples_of(bytes);
}

Samples room_echo(const Samples& played, std::chrono::milliseconds delay, double gain) {
  struct Reflection {
    std::size_t after;  // samples after the direct sound
    double gain;
  };
  // Offsets are in samples at 16 kHz, so the last reflection, 957, arrives about 60 ms after the
  // direct sound; the signs alternate and the gains shrink.
  const Reflection reflections[] = {{0, 1.0},    {61, -0.45}, {139, 0.3},  {230, -0.22},
                                    {377, 0.15}, {512, -0.1}, {701, 0.06}, {957, -0.03}};
  const std::size_t offset = samples_in(delay);
  Samples heard(played.size(), 0);
  // The output is exactly as long as played. Any part of the echo that would fall past its end is
  // cut off, and samples before offset hear nothing.
  for (std::size_t i = 0; i < heard.size(); ++i) {
    double sum = 0;
    for (const Reflection& r : reflections)
      if (i >= offset + r.after)
        sum += r.gain * played[i - offset - r.after];
    // The overall gain scales the sum of all reflections; only the result is clamped.
    heard[i] = clamped(gain * sum);
  }
  return heard;
}

Samples mixed(const Samples& a, const Samples& b) {
  Samples sum(std::max(a.size(), b.size()), 0);
  for (std::size_t i = 0; i < sum.size(); ++i)
    sum[i] = clamped((i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0));
  return sum;
}

Samples delayed(const Samples& a, std::chrono::milliseconds offset) {
  Samples later(a.size(), 0);
  // Limiting the shift to the length makes an offset longer than the signal yield all zeros rather
  // than an iterator before begin.
  const std::size_t shift = std::min(samples_in(offset), a.size());
  std::copy(a.begin(), a.end() - static_cast<std::ptrdiff_t>(shift),
            later.begin() + static_cast<std::ptrdiff_t>(shift));
  return later;
}

double energy(const Samples& s, std::size_t from, std::size_t to) {
  double sum = 0;
  // The end is capped at the signal's size, and from >= to gives 0. The result is a raw sum of
  // squares, not a mean.
  for (std::size_t i = from; i < std::min(to, s.size()); ++i)
    sum += static_cast<double>(s[i]) * s[i];
  return sum;
}

}  // namespace parlevo::audio::testing
