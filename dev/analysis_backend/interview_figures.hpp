#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rfc3339.hpp"

namespace parlevo::dev {

// What one final transcript contributes to the figures.
struct TranscriptLine {
  std::string speaker;
  std::string text;
  double confidence = 0.0;
  UtcMilliseconds timestamp;
};

struct SpeakerFigures {
  int transcripts = 0;
  int words = 0;
  int filler_words = 0;  // um, uh, like, you know, ...
  int questions = 0;     // transcripts that end in '?' or open with a question word
  double confidence_sum = 0.0;
  std::optional<double> words_per_minute;

  double average_confidence() const {
    return transcripts == 0 ? 0.0 : confidence_sum / transcripts;
  }
};

struct InterviewFigures {
  // From the first transcript's time to the last one's, any speaker.
  double span_seconds = 0.0;
  std::map<std::string, SpeakerFigures, std::less<>> speakers;
};

// Words per minute are left out until the interview spans this long: over a shorter
// stretch the rate says more about the recogniser's timing than about the speaker.
inline constexpr double kMinimumSpanForRateSeconds = 5.0;

InterviewFigures interview_figures(const std::vector<TranscriptLine>& lines);

// The lower-case words of a transcript, punctuation stripped.
std::vector<std::string> words_of(std::string_view text);
int count_filler_words(const std::vector<std::string>& words);
bool is_question(std::string_view text, const std::vector<std::string>& words);

}  // namespace parlevo::dev
