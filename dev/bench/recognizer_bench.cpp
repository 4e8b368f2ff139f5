// How fast the proxy's recogniser decodes speech, as a real-time factor: seconds of CPU per
// second of audio. Run with two threads to see two connections decoding at once; the proxy
// keeps up with both speakers of a session when the factor stays under 1 per thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "stt_proxy/recognizer.hpp"

namespace {

using parlevo::dev::Recognizer;
using parlevo::dev::RecognizerModel;

// About twenty seconds of an interview, spoken by espeak-ng, as 16 kHz mono samples.
const std::vector<std::int16_t>& speech() {
  static const std::vector<std::int16_t> samples = [] {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("parlevo-recognizer-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto wav = folder / "speech.wav";
    const auto raw = folder / "speech.raw";
    const std::string speak = std::string(PARLEVO_ESPEAK_NG) + " -v en-us -s 130 -w '" +
                              wav.string() +
                              "' 'Good morning. How are you today? Why do you want to work here? "
                              "What are your strengths? Where do you see yourself in five years? "
                              "Tell me about a hard problem you solved.'";
    const std::string convert = std::string(PARLEVO_SOX) + " -D '" + wav.string() +
                                "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() +
                                "' pad 0.5 1";
    if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0) {
      throw std::runtime_error("espeak-ng or sox failed");
    }
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove_all(folder);
    std::vector<std::int16_t> result(bytes.size() / 2);
    for (std::size_t i = 0; i < result.size(); ++i) {
      result[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                            (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return result;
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
