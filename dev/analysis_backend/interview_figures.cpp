/*
 * Derives per-speaker figures from transcript text with plain word heuristics. words_of splits the
 * text into lower-case words, which count_filler_words and is_question then inspect.
 * interview_figures sums these counts and the confidence per speaker, then turns word counts into
 * rates once the interview spans long enough.
 */
#include "interview_figures.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace parlevo::dev {
namespace {

constexpr std::array kFillerWords = {
    std::string_view("um"),  std::string_view("umm"), std::string_view("uh"),
    std::string_view("uhm"), std::string_view("er"),  std::string_view("erm"),
    std::string_view("ah"),  std::string_view("hmm"), std::string_view("like")};

constexpr std::array<std::array<std::string_view, 2>, 4> kFillerPhrases = {{
    {"you", "know"},
    {"i", "mean"},
    {"sort", "of"},
    {"kind", "of"},
}};

constexpr std::array kQuestionOpeners = {
    std::string_view("what"),   std::string_view("why"),   std::string_view("how"),
    std::string_view("when"),   std::string_view("where"), std::string_view("who"),
    std::string_view("which"),  std::string_view("whose"), std::string_view("can"),
    std::string_view("could"),  std::string_view("would"), std::string_view("will"),
    std::string_view("should"), std::string_view("do"),    std::string_view("does"),
    std::string_view("did"),    std::string_view("is"),    std::string_view("are"),
    std::string_view("was"),    std::string_view("were"),  std::string_view("have"),
    std::string_view("has"),    std::string_view("tell")};

// Apostrophes keep "don't" as one word. Every byte of a multi-byte UTF-8 character counts as a
// word byte, so non-ASCII letters stay inside words.
bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '\'' ||
         static_cast<unsigned char>(c) >= 0x80;  // letters of other scripts, UTF-8 encoded
}

}  // namespace

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (const char c : text) {
    if (is_word_char(c)) {
      current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) {
    words.push_back(std::move(current));
  }
  return words;
}

int count_filler_words(const std::vector<std::string>& words) {
  int count = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (std::ranges::find(kFillerWords, words[i]) != kFillerWords.end()) {
      ++count;
      continue;
    }
    if (i + 1 < words.size()) {
      const auto pair_matches = [&](const auto& phrase) {
        return words[i] == phrase[0] && words[i + 1] == phrase[1];
      };
      if (std::ranges::any_of(kFillerPhrases, pair_matches)) {
        ++count;
        ++i;
      }
    }
  }
  return count;
}

bool is_question(std::string_view text, const std::vector<std::string>& words) {
  // Trailing whitespace is ignored, so "Really?  " counts. Otherwise leading fillers are skipped
  // and the first other word must be an opener, so "uh, tell me about it" counts but a text of
  // only fillers does not.
  const auto last = text.find_last_not_of(" \t\r\n");
  if (last != std::string_view::npos && text[last] == '?') {
    return true;
  }
  // "Um, can you..." is a question too: look past leading fillers for the opener.
  const auto opener = std::ranges::find_if(words, [](const std::string& word) {
    return std::ranges::find(kFillerWords, word) == kFillerWords.end();
  });
  return opener != words.end() &&
         std::ranges::find(kQuestionOpeners, *opener) != kQuestionOpeners.end();
}

InterviewFigures interview_figures(const std::vector<TranscriptLine>& lines) {
  InterviewFigures figures;
  if (lines.empty()) {
    return figures;
  }
  // minmax compares timestamps, so the lines may come in any order. The span runs from the
  // earliest to the latest line of any speaker.
  const auto [first, last] = std::ranges::minmax(lines, {}, &TranscriptLine::timestamp);
  figures.span_seconds = std::chrono::duration<double>(last.timestamp - first.timestamp).count();

  for (const TranscriptLine& line : lines) {
    const auto words = words_of(line.text);
    SpeakerFigures& speaker = figures.speakers[line.speaker];
    ++speaker.transcripts;
    speaker.words += static_cast<int>(words.size());
    speaker.filler_words += count_filler_words(words);
    speaker.questions += is_question(line.text, words) ? 1 : 0;
    speaker.confidence_sum += line.confidence;
  }
  if (figures.span_seconds >= kMinimumSpanForRateSeconds) {
    for (auto& [name, speaker] : figures.speakers) {
      // Each speaker's rate uses the whole interview span, not their own speaking time: 150 words
      // over 120 s gives 75.
      speaker.words_per_minute = speaker.words * 60.0 / figures.span_seconds;
    }
  }
  return figures;
}

}  // namespace parlevo::dev
