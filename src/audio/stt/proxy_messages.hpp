#pragma once
// What one text message of the speech-to-text proxy asks of the program: a log line, an event
// for the page and whether a final transcript goes on to the analysis backend. Deciding is kept
// apart from doing so that every rule can be checked, and fuzzed, without a connection.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/logging.hpp"

namespace parlevo::audio {

// Confidence of a transcript whose message gives no number.
inline constexpr double default_transcript_confidence = 0.9;

// Deeper JSON is refused, with a warning: writing or copying a value recurses once per level,
// and a hostile proxy could nest deep enough to exhaust the stack.
inline constexpr int max_proxy_message_depth = 256;

struct ProxyLogLine {
  logging::Level level;
  std::string text;
};

struct ProxyEvent {
  std::string_view name;  // one of the event names below
  nlohmann::json payload;
};

struct ProxyMessageOutcome {
  std::optional<ProxyLogLine> log;  // written first
  std::optional<ProxyEvent> event;  // emitted next
  // A final transcript: the event's payload, the transcript chunk, is then posted to the
  // analysis backend.
  bool forward_transcript = false;

  bool empty() const { return !log && !event; }
};

// `speaker` labels a transcript; `handled_at` is its timestamp. Never throws for any input text.
// Broken JSON and messages that ask for nothing are ignored silently; well-formed JSON that
// cannot be taken (too deep, a number beyond double precision) gives a warning that names the
// reason and shows the start of the text.
ProxyMessageOutcome interpret_proxy_message(std::string_view text, std::string_view speaker,
                                            std::chrono::system_clock::time_point handled_at);

// The transcript chunk of a final transcript message (an object whose "type" is "transcript").
nlohmann::json make_transcript_chunk(const nlohmann::json& message, std::string text,
                                     std::string_view speaker,
                                     std::chrono::system_clock::time_point handled_at);

}  // namespace parlevo::audio
