// How fast the proxy's recogniser decodes speech, as a real-time factor: seconds of CPU per
// second of audio. Run with two threads to see two connections decoding at once; the proxy
// keeps up with both speakers of a session when the factor stays under 1 per thread.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/spoken_audio.hpp"
#include "stt_proxy/pcm_samples.hpp"
#include "stt_proxy/recognizer.hpp"

namespace {

using parlevo::dev::PcmSamples;
using parlevo::dev::Recognizer;
using parlevo::dev::RecognizerModel;
using parlevo::dev::spoken_pcm16k;

// About sixteen seconds of an interview, spoken by espeak-ng, as 16 kHz mono samples.
const std::vector<std::int16_t>& speech() {
  static const std::vector<std::int16_t> samples = [] {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("parlevo-recognizer-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto bytes = spoken_pcm16k(
        "Good morning. How are you today? Why do you want to work here? What are your strengths? "
        "Where do you see yourself in five years? Tell me about a hard problem you solved.",
        {.before = 0.5, .after = 1}, folder);
    std::filesystem::remove_all(folder);
    return PcmSamples().append(bytes);
  }();
  return samples;
}

// Decodes the whole recording in 100 ms blocks, as a microphone delivers them.
void BM_DecodeSpeech(benchmark::State& state) {
  const auto& samples = speech();
  Recognizer recognizer(RecognizerModel::debian_en_us());
  constexpr std::size_t kBlock = 1600;
  std::size_t finals = 0;
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < samples.size(); offset += kBlock) {
      const auto block =
          std::span(samples).subspan(offset, std::min(kBlock, samples.size() - offset));
      for (const auto& hypothesis : recognizer.feed(block)) {
        finals += hypothesis.is_final ? 1 : 0;
      }
    }
    if (recognizer.finish()) {
      ++finals;
    }
  }
  const double audio_seconds = static_cast<double>(samples.size()) / Recognizer::kSampleRate;
  state.counters["audio_s"] = benchmark::Counter(audio_seconds, benchmark::Counter::kAvgThreads);
  state.counters["finals"] =
      benchmark::Counter(static_cast<double>(finals), benchmark::Counter::kAvgIterations);
  // CPU seconds per audio second, per thread.
  state.counters["rtf"] = benchmark::Counter(
      audio_seconds, benchmark::Counter::kIsIterationInvariantRate |
                         benchmark::Counter::kAvgThreads | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeSpeech)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(2)->UseRealTime();

// Making a decoder loads the models: the delay before a connection's first transcript.
void BM_MakeRecognizer(benchmark::State& state) {
  for (auto _ : state) {
    Recognizer recognizer(RecognizerModel::debian_en_us());
    benchmark::DoNotOptimize(recognizer);
  }
}
BENCHMARK(BM_MakeRecognizer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
