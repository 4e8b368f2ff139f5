/*
 * Prepares transcribed speech recordings and measures how well captured audio keeps their words.
 * Recordings listed from transcription files are converted by sox into a source's raw format. They
 * then go either through a private PulseAudio server's pipe source and a live microphone capture
 * thread, or through the block converter offline. Both paths yield 16-bit samples that a
 * recognizer turns into words, and word_errors compares those words with the reference transcript.
 */
#include "speech_fidelity.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "audio/capture/block_gatherer.hpp"
#include "audio/capture/conversion.hpp"
#include "audio/capture/microphone_capture.hpp"
#include "audio/capture/platform/platform_audio.hpp"
#include "stt_proxy/pcm_samples.hpp"
#include "stt_proxy/recognizer.hpp"
#include "support/recorders.hpp"

namespace parlevo::audio::testing {
namespace {

using namespace std::chrono_literals;

// Splits on any whitespace, so empty or blank text gives no words.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream stream(text);
  return {std::istream_iterator<std::string>(stream), std::istream_iterator<std::string>()};
}

void append(std::vector<std::int16_t>& samples, const std::vector<std::int16_t>& more) {
  samples.insert(samples.end(), more.begin(), more.end());
}

// Joins with single spaces and no leading or trailing space; no words give an empty string.
std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words)
    line += (line.empty() ? "" : " ") + word;
  return line;
}

// A transcription file's lines: "<s> words of the utterance </s> (file name)".
void read_transcriptions(const std::filesystem::path& folder, const std::string& file,
                         std::vector<Recording>& recordings) {
  std::ifstream lines(folder / file);
  for (std::string line; std::getline(lines, line);) {
    // The last parenthesised part of the line is taken as the file name, and lines without a
    // well-formed pair are skipped. For example, "<s> hello world </s> (a-1)" gives name "a-1",
    // file a-1.wav and text "hello world".
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
      continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::vector<std::string> words = words_of(line.substr(0, open));
    std::erase_if(words, [](const std::string& word) { return word == "<s>" || word == "</s>"; });
    recordings.push_back({name, folder / (name + ".wav"), joined(words)});
  }
}

// Formats starting with "float", such as "float32le", become floating-point; every other format
// becomes signed integer.
std::string sox_encoding(const std::string& pulse_format) {
  if (pulse_format.starts_with("float"))
    return "floating-point";
  return "signed-integer";
}

// Only "s16…" formats get 16 bits; everything else, float32 included, gets 32.
int sox_bits(const std::string& pulse_format) {
  if (pulse_format.starts_with("s16"))
    return 16;
  return 32;
}

}  // namespace

std::vector<Recording> transcribed_recordings() {
  std::vector<Recording> recordings;
  read_transcriptions(speech_test_data / "librivox", "transcription", recordings);
  read_transcriptions(speech_test_data / "cards", "cards.transcription", recordings);
  return recordings;
}

std::vector<std::uint8_t> recording_as(const Recording& recording, const PipeSource& format,
                                       const std::filesystem::path& folder) {
  // The output is named after the recording and the source, so a rerun overwrites it. The pad adds
  // half a second of silence before and after the sound.
  const auto out = folder / (recording.name + "." + format.name + ".raw");
  // No dither: the same bytes on every run.
  if (!run_program({PARLEVO_SOX_PROGRAM, "-D", recording.wav.string(), "-t", "raw", "-e",
                    sox_encoding(format.format), "-b", std::to_string(sox_bits(format.format)),
                    "-L", "-r", std::to_string(format.rate), "-c", std::to_string(format.channels),
                    out.string(), "pad", "0.5", "0.5"}))
    throw std::runtime_error("sox failed on " + recording.wav.string());
  std::ifstream file(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::int16_t> captured_through(const PipeSource& microphone,
                                           const std::vector<std::uint8_t>& bytes) {
  // The server has just this one source, so the capture thread opens it.
  PrivatePulseServer server({microphone});
  const auto events = std::make_shared<parlevo::testing::RecordingEventSink>();
  boost::asio::io_context io;
  Channel<AudioChunk> channel = make_channel<AudioChunk>(io.get_executor(), 100000);
  SessionActivity activity;
  std::thread capture(MicrophoneCapture(make_platform_audio_device_library()), AppHandle(events),
                      std::move(channel.sender), activity);
  // Ends the session before joining, so the thread leaves its loop; it must run on every path,
  // because destroying a joinable std::thread terminates the program.
  const auto end_capture = [&] {
    activity.end();
    capture.join();
  };
  if (!events->wait_for("mic-started")) {
    end_capture();
    throw std::runtime_error("the microphone did not start: " + server.daemon_log());
  }
  server.feed(microphone.name, bytes);

  // Everything fed is captured once the stream has brought no sound for a second: PulseAudio's
  // pipe source then brings nothing more, PipeWire's brings silence. The recording's half second
  // of silence before its sound is shorter than that.
  std::vector<std::int16_t> samples;
  dev::PcmSamples pcm;
  auto quiet_since = std::chrono::steady_clock::now();
  // The loop stops only after a full second with no nonzero sample, so a stream that never starts
  // still ends one second after feeding.
  while (std::chrono::steady_clock::now() - quiet_since < 1s) {
    if (auto chunk = channel.receiver.try_receive()) {
      const std::vector<std::int16_t> more = pcm.append(*chunk);
      if (std::any_of(more.begin(), more.end(), [](std::int16_t s) { return s != 0; }))
        quiet_since = std::chrono::steady_clock::now();
      // Silent samples are kept too, so the recording's padding shows up in the result.
      append(samples, more);
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  end_capture();
  return samples;
}

std::vector<std::int16_t> converted_offline(const PipeSource& format,
                                            const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> samples;
  dev::PcmSamples pcm;
  const auto collect = [&](const AudioChunk& chunk) { append(samples, pcm.append(chunk)); };
  // Instantiated once per sample type; each block holds exact_block_frames(rate) frames of
  // interleaved channels, and each converted block is appended as it completes.
  const auto convert_all = [&]<class Sample>(Sample) {
    BlockConverter convert(format.rate, format.channels);
    BlockGatherer<Sample> blocks(exact_block_frames(format.rate) * format.channels);
    blocks.push(std::as_bytes(std::span(bytes)),
                [&](std::span<const Sample> block) { collect(convert(block)); });
  };
  // Only float32le and s16le have an offline path; any other format throws.
  if (format.format == "float32le")
    convert_all(float{});
  else if (format.format == "s16le")
    convert_all(std::int16_t{});
  else
    throw std::invalid_argument("no offline conversion for " + format.format);
  return samples;
}

std::vector<std::int16_t> recording_samples(const Recording& recording,
                                            const std::filesystem::path& folder) {
  // Already 16 kHz mono s16, so these samples are the recording itself plus its padding, with no
  // conversion.
  const PipeSource straight{"straight", "", "s16le", 16000, 1};
  return dev::PcmSamples().append(recording_as(recording, straight, folder));
}

std::string words_heard(const std::vector<std::int16_t>& samples) {
  dev::Recognizer recognizer(dev::RecognizerModel::debian_en_us());
  std::vector<std::string> words;
  // Only final hypotheses count, including the last one that finish returns.
  const auto take = [&](const dev::Hypothesis& hypothesis) {
    if (hypothesis.is_final)
      for (auto& word : words_of(hypothesis.text))
        words.push_back(std::move(word));
  };
  for (const auto& hypothesis : recognizer.feed(samples))
    take(hypothesis);
  if (const auto last = recognizer.finish())
    take(*last);
  return joined(words);
}

// Word-level edit distance: row[j] holds the distance between the first i reference words and the
// first j heard words, and diagonal keeps the previous row's value at j-1. For example, "a b c"
// against "a c" gives 1 error of 3, and an empty reference gives every heard word as an error of
// 0.
WordErrors word_errors(const std::string& reference, const std::string& heard) {
  const auto expected = words_of(reference);
  const auto got = words_of(heard);
  // One row of the edit-distance table at a time.
  std::vector<std::size_t> row(got.size() + 1);
  for (std::size_t j = 0; j <= got.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= expected.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= got.size(); ++j) {
      const std::size_t above = row[j];
      row[j] =
          std::min({above + 1, row[j - 1] + 1, diagonal + (expected[i - 1] == got[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return {row[got.size()], expected.size()};
}

}  // namespace parlevo::audio::testing
