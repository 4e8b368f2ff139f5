/*
 * Wraps a pocketsphinx decoder that turns 16-bit samples into transcript hypotheses. feed cuts
 * samples into short pieces, and after each piece the decoder's in-speech flag drives a state
 * machine: speech opens an utterance, interim text follows every kInterimEverySamples, and silence
 * closes it with a final hypothesis and confidence. finish closes an open utterance on demand, and
 * each close restarts decoding for the next.
 */
#include "recognizer.hpp"

#include <err.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace parlevo::dev {
namespace {

// Decoding in pieces of a tenth of a second lets the end of an utterance be noticed
// promptly even when a client sends large messages.
constexpr std::size_t kPieceSamples = Recognizer::kSampleRate / 10;

// pocketsphinx writes its chatter to stderr through a process-wide setting; silence it
// once, before the first decoder exists.
void silence_library_log() {
  // The flag is process-wide, so concurrent constructions still apply the setting once.
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

}  // namespace

RecognizerModel RecognizerModel::debian_en_us() {
  const std::filesystem::path root = "/usr/share/pocketsphinx/model/en-us";
  return {root / "en-us", root / "en-us.lm.bin", root / "cmudict-en-us.dict"};
}

void Recognizer::ConfigDeleter::operator()(cmd_ln_s* config) const {
  cmd_ln_free_r(config);
}
void Recognizer::DecoderDeleter::operator()(ps_decoder_s* decoder) const {
  ps_free(decoder);
}

// If a later step throws, the members already made are freed by their deleters.
Recognizer::Recognizer(const RecognizerModel& model) {
  silence_library_log();
  const std::string hmm = model.acoustic_model.string();
  const std::string lm = model.language_model.string();
  const std::string dict = model.dictionary.string();
  // Strict parsing; the variadic argument list ends in a null pointer cast to a pointer type.
  config_.reset(cmd_ln_init(nullptr, ps_args(), TRUE,                                       //
                            "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),  //
                            "-samprate", "16000",                                           //
                            "-bestpath", "yes",  // gives the posterior used as confidence
                            static_cast<const char*>(nullptr)));
  if (!config_) {
    throw std::runtime_error("pocketsphinx rejected its configuration");
  }
  decoder_.reset(ps_init(config_.get()));
  if (!decoder_) {
    throw std::runtime_error("pocketsphinx could not load the model under " +
                             model.acoustic_model.parent_path().string());
  }
  // An utterance is open from the start, so feed can decode at once.
  if (ps_start_utt(decoder_.get()) < 0) {
    throw std::runtime_error("pocketsphinx could not start decoding");
  }
}

Recognizer::~Recognizer() = default;

std::vector<Hypothesis> Recognizer::feed(std::span<const std::int16_t> samples) {
  std::vector<Hypothesis> out;
  while (!samples.empty()) {
    // At 16 kHz a piece is 1600 samples: 4000 samples go as 1600, 1600 and 800.
    const auto piece = samples.first(std::min(samples.size(), kPieceSamples));
    feed_piece(piece, out);
    samples = samples.subspan(piece.size());
  }
  return out;
}

void Recognizer::feed_piece(std::span<const std::int16_t> piece, std::vector<Hypothesis>& out) {
  ps_process_raw(decoder_.get(), piece.data(), piece.size(), FALSE, FALSE);
  samples_fed_ += piece.size();
  const bool in_speech = ps_get_in_speech(decoder_.get()) != 0;

  // Speech begins: this piece only opens the utterance and restarts the interim count.
  if (in_speech && !in_utterance_) {
    in_utterance_ = true;
    samples_since_interim_ = 0;
    return;
  }
  if (!in_speech && in_utterance_) {
    if (auto final_hypothesis = end_utterance()) {
      out.push_back(std::move(*final_hypothesis));
    }
    return;
  }
  // The count resets even when the hypothesis is empty, and interim results carry a confidence of
  // 0.
  if (in_utterance_) {
    samples_since_interim_ += piece.size();
    if (samples_since_interim_ >= kInterimEverySamples) {
      samples_since_interim_ = 0;
      if (std::string text = current_text(); !text.empty()) {
        out.push_back({std::move(text), false, 0.0});
      }
    }
  }
}

std::optional<Hypothesis> Recognizer::finish() {
  if (!in_utterance_) {
    return std::nullopt;
  }
  return end_utterance();
}

std::optional<Hypothesis> Recognizer::end_utterance() {
  in_utterance_ = false;
  // The hypothesis is read after the utterance ends, so it covers all of it; decoding then
  // restarts for later audio.
  ps_end_utt(decoder_.get());
  std::optional<Hypothesis> result;
  if (std::string text = current_text(); !text.empty()) {
    result = Hypothesis{std::move(text), true, mean_word_posterior()};
  }
  // A failed restart throws instead of returning the hypothesis.
  if (ps_start_utt(decoder_.get()) < 0) {
    throw std::runtime_error("pocketsphinx could not restart decoding");
  }
  return result;
}

// The utterance's posterior as a whole shrinks with every word, so the confidence reported
// is the mean of the words' own posteriors; silences and noise markers do not count.
double Recognizer::mean_word_posterior() const {
  logmath_t* logmath = ps_get_logmath(decoder_.get());
  double sum = 0.0;
  int words = 0;
  for (ps_seg_t* seg = ps_seg_iter(decoder_.get()); seg != nullptr; seg = ps_seg_next(seg)) {
    const std::string_view word = ps_seg_word(seg);
    // Fillers such as "<sil>" and markers starting with '[' or '+' are skipped.
    if (word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+') {
      continue;
    }
    std::int32_t acoustic = 0, language = 0, backoff = 0;
    // ps_seg_prob gives a log posterior in the decoder's logmath base; logmath_exp turns it into a
    // probability.
    sum += logmath_exp(logmath, ps_seg_prob(seg, &acoustic, &language, &backoff));
    ++words;
  }
  // Posteriors 0.9 and 0.5 give 0.7; no counted words give 0.
  return words == 0 ? 0.0 : std::clamp(sum / words, 0.0, 1.0);
}

std::string Recognizer::current_text() const {
  std::int32_t score = 0;
  // The score is not used; a null hypothesis becomes an empty string.
  const char* hyp = ps_get_hyp(decoder_.get(), &score);
  return hyp != nullptr ? std::string(hyp) : std::string();
}

}  // namespace parlevo::dev
