#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ps_decoder_s;
struct cmd_ln_s;

namespace parlevo::dev {

// What the recogniser has to say after a stretch of audio.
struct Hypothesis {
  std::string text;
  bool is_final = false;
  double confidence = 0.0;  // mean posterior of the final text's words; 0 for interim ones
};

// Where the acoustic model, the language model and the pronunciation dictionary live.
struct RecognizerModel {
  std::filesystem::path acoustic_model;
  std::filesystem::path language_model;
  std::filesystem::path dictionary;

  // The US English model of Debian's pocketsphinx-en-us package.
  static RecognizerModel debian_en_us();
};

// Streaming speech recognition of 16 kHz mono 16-bit audio with pocketsphinx.
//
// Audio is fed as it arrives. The decoder's own voice activity detection decides where an
// utterance starts and ends; while one runs, an interim hypothesis is offered every half
// second of audio, and when it ends, one final hypothesis.
class Recognizer {
 public:
  static constexpr std::uint32_t kSampleRate = 16000;
  static constexpr std::size_t kInterimEverySamples = kSampleRate / 2;

  // Loads the models (about a second of work); throws std::runtime_error when they cannot
  // be loaded.
  explicit Recognizer(const RecognizerModel& model);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Decodes the samples and returns the hypotheses they produced, in order.
  std::vector<Hypothesis> feed(std::span<const std::int16_t> samples);

  // Ends the utterance in progress, if any, as if silence had followed.
  std::optional<Hypothesis> finish();

  // Seconds of audio decoded so far.
  double audio_seconds() const { return static_cast<double>(samples_fed_) / kSampleRate; }

 private:
  struct ConfigDeleter {
    void operator()(cmd_ln_s* config) const;
  };
  struct DecoderDeleter {
    void operator()(ps_decoder_s* decoder) const;
  };

  void feed_piece(std::span<const std::int16_t> piece, std::vector<Hypothesis>& out);
  std::optional<Hypothesis> end_utterance();
  std::string current_text() const;
  double mean_word_posterior() const;

  std::unique_ptr<cmd_ln_s, ConfigDeleter> config_;
  std::unique_ptr<ps_decoder_s, DecoderDeleter> decoder_;
  bool in_utterance_ = false;
  std::size_t samples_since_interim_ = 0;
  std::uint64_t samples_fed_ = 0;
};

}  // namespace parlevo::dev
