// The microphone's block conversion on 10 ms blocks, against a straightforward four-pass
// conversion (float samples into a new sequence, then a mono sequence, then a resampled one, then
// the bytes) and against a plain copy of the block's bytes. Beside them, what echo cancellation
// adds per 10 ms of microphone audio: the delay estimate and the canceller, separately and
// together as the capture stage runs them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <span>
#include <tuple>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/capture/conversion.hpp"
#include "audio/capture/echo_canceller.hpp"
#include "audio/capture/echo_delay_estimator.hpp"

namespace {

using parlevo::audio::AudioChunk;

struct Float48kStereo {
  using Sample = float;
  static constexpr std::uint32_t rate = 48000;
  static constexpr std::uint16_t channels = 2;
};
struct Pcm44kStereo {
  using Sample = std::int16_t;
  static constexpr std::uint32_t rate = 44100;
  static constexpr std::uint16_t channels = 2;
};
struct Pcm16kMono {
  using Sample = std::int16_t;
  static constexpr std::uint32_t rate = 16000;
  static constexpr std::uint16_t channels = 1;
};

// 10 ms of a two-tone signal at the shape's rate, interleaved.
template <class Shape>
std::vector<typename Shape::Sample> ten_milliseconds() {
  const std::size_t frames = Shape::rate / 100;
  std::vector<typename Shape::Sample> block;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint16_t c = 0; c < Shape::channels; ++c) {
      const double t = static_cast<double>(f) / Shape::rate;
      const double value = 0.6 * std::sin(2 * std::numbers::pi * 440 * t) +
                           0.3 * std::sin(2 * std::numbers::pi * 3100 * t + c);
      if constexpr (std::is_same_v<typename Shape::Sample, float>)
        block.push_back(static_cast<float>(value));
      else
        block.push_back(static_cast<std::int16_t>(value * 32767));
    }
  }
  return block;
}

// The conversion done the plain way: every step a pass over a freshly allocated sequence.
template <class Sample>
AudioChunk reference_conversion(std::span<const Sample> block, std::uint32_t rate,
                                std::uint16_t channels) {
  if (block.empty())
    return {};
  std::vector<std::int16_t> pcm;
  if constexpr (std::is_same_v<Sample, float>) {
    pcm.reserve(block.size());
    for (const float sample : block)
      pcm.push_back(parlevo::audio::float_to_pcm16(sample));
  } else {
    pcm.assign(block.begin(), block.end());
  }

  std::vector<std::int16_t> mono;
  if (channels == 1) {
    mono = pcm;
  } else {
    for (std::size_t f = 0; f < pcm.size() / channels; ++f) {
      std::int32_t sum = 0;
      for (std::uint16_t c = 0; c < channels; ++c)
        sum += pcm[f * channels + c];
      mono.push_back(static_cast<std::int16_t>(sum / channels));
    }
  }

  std::vector<std::int16_t> resampled;
  if (rate == 16000) {
    resampled = mono;
  } else {
    const double ratio = rate / 16000.0;
    const auto length = static_cast<std::size_t>(std::floor(mono.size() / ratio));
    for (std::size_t i = 0; i < length; ++i) {
      const double position = i * ratio;
      const auto index = static_cast<std::size_t>(position);
      if (index + 1 < mono.size()) {
        const double a = mono[index];
        const double b = mono[index + 1];
        resampled.push_back(static_cast<std::int16_t>((b - a) * (position - index) + a));
      } else if (index < mono.size()) {
        resampled.push_back(mono[index]);
      }
    }
  }

  AudioChunk bytes;
  for (const std::int16_t sample : resampled) {
    const auto bits = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<std::uint8_t>(bits & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return bytes;
}

// The conversion as the microphone's pipeline runs it: one converter for the stream's blocks.
template <class Shape>
void Pipeline(benchmark::State& state) {
  const auto block = ten_milliseconds<Shape>();
  const std::span<const typename Shape::Sample> samples(block);
  parlevo::audio::BlockConverter convert(Shape::rate, Shape::channels);
  for (auto _ : state) {
    AudioChunk chunk = convert(samples);
    benchmark::DoNotOptimize(chunk.data());
  }
}

template <class Shape>
void Reference(benchmark::State& state) {
  const auto block = ten_milliseconds<Shape>();
  const std::span<const typename Shape::Sample> samples(block);
  for (auto _ : state) {
    AudioChunk chunk = reference_conversion(samples, Shape::rate, Shape::channels);
    benchmark::DoNotOptimize(chunk.data());
  }
}

template <class Shape>
void Copy(benchmark::State& state) {
  const auto block = ten_milliseconds<Shape>();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
  for (auto _ : state) {
    AudioChunk chunk(bytes, bytes + block.size() * sizeof(typename Shape::Sample));
    benchmark::DoNotOptimize(chunk.data());
  }
}

BENCHMARK_TEMPLATE(Pipeline, Float48kStereo);
BENCHMARK_TEMPLATE(Reference, Float48kStereo);
BENCHMARK_TEMPLATE(Copy, Float48kStereo);
BENCHMARK_TEMPLATE(Pipeline, Pcm44kStereo);
BENCHMARK_TEMPLATE(Reference, Pcm44kStereo);
BENCHMARK_TEMPLATE(Copy, Pcm44kStereo);
BENCHMARK_TEMPLATE(Pipeline, Pcm16kMono);
BENCHMARK_TEMPLATE(Reference, Pcm16kMono);
BENCHMARK_TEMPLATE(Copy, Pcm16kMono);

// Four seconds of a far end (noise) and of a microphone that hears it 60 ms later at half its
// level, in 10 ms frames, replayed in a loop.
struct EchoScene {
  std::vector<parlevo::audio::EchoFrame> far;
  std::vector<parlevo::audio::EchoFrame> near;

  EchoScene() {
    constexpr std::size_t frames = 400;
    constexpr std::size_t delay = 960;
    std::mt19937 generator(3);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<std::int16_t> played(frames * parlevo::audio::echo_frame_samples);
    for (std::int16_t& sample : played)
      sample = static_cast<std::int16_t>(std::clamp(noise(generator), -32768.0, 32767.0));
    far.resize(frames);
    near.resize(frames);
    for (std::size_t i = 0; i < played.size(); ++i) {
      const std::size_t f = i / parlevo::audio::echo_frame_samples;
      const std::size_t s = i % parlevo::audio::echo_frame_samples;
      far[f][s] = played[i];
      near[f][s] = static_cast<std::int16_t>(i >= delay ? played[i - delay] / 2 : 0);
    }
  }
};

void EchoDelayEstimate(benchmark::State& state) {
  const EchoScene scene;
  parlevo::audio::EchoDelayEstimator estimator(std::chrono::milliseconds(500));
  std::size_t f = 0;
  for (auto _ : state) {
    estimator.add(scene.far[f], scene.near[f]);
    f = (f + 1) % scene.far.size();
  }
  benchmark::DoNotOptimize(estimator.delay());
}

// The canceller on every frame, given a fixed delay or, as the capture stage runs it, the delay
// estimate made from the same frames.
template <bool Estimating>
void EchoCancel(benchmark::State& state) {
  const EchoScene scene;
  parlevo::audio::EchoDelayEstimator estimator(std::chrono::milliseconds(500));
  auto canceller = parlevo::audio::EchoCanceller::create();
  if (!canceller) {
    state.SkipWithError(canceller.error().c_str());
    return;
  }
  std::size_t f = 0;
  for (auto _ : state) {
    parlevo::audio::EchoFrame near = scene.near[f];
    auto delay = std::chrono::milliseconds(50);
    if constexpr (Estimating) {
      estimator.add(scene.far[f], near);
      delay = estimator.delay().value_or(std::chrono::milliseconds(0));
    }
    std::ignore = canceller->play(scene.far[f]);
    std::ignore = canceller->clean(near, delay);
    benchmark::DoNotOptimize(near.data());
    f = (f + 1) % scene.far.size();
  }
}

BENCHMARK(EchoDelayEstimate);
BENCHMARK_TEMPLATE(EchoCancel, false);
BENCHMARK_TEMPLATE(EchoCancel, true);

// A faster conversion only counts if it gives the same bytes, on the first block and on the
// blocks after it.
template <class Shape>
bool same_output(const char* name) {
  const auto block = ten_milliseconds<Shape>();
  const std::span<const typename Shape::Sample> samples(block);
  const AudioChunk expected = reference_conversion(samples, Shape::rate, Shape::channels);
  parlevo::audio::BlockConverter convert(Shape::rate, Shape::channels);
  if (convert(samples) == expected && convert(samples) == expected &&
      parlevo::audio::convert_block(samples, Shape::rate, Shape::channels) == expected)
    return true;
  std::fprintf(stderr, "%s: the pipeline's output differs from the reference\n", name);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!same_output<Float48kStereo>("Float48kStereo") ||
      !same_output<Pcm44kStereo>("Pcm44kStereo") || !same_output<Pcm16kMono>("Pcm16kMono"))
    return EXIT_FAILURE;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
