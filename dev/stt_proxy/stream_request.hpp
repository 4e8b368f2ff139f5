#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlevo::dev {

// The parameters that a client names in the query of its "/ws" address, such as
// /ws?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16
struct StreamRequest {
  std::string provider;
  std::string language;
  std::string model;
  std::optional<std::string> channels;
  std::optional<std::string> sample_rate;
  std::optional<std::string> encoding;

  // Why the audio format cannot be served, or nullopt when it is 16 kHz mono linear16,
  // the one format this proxy decodes. A missing parameter counts as a different format.
  std::optional<std::string> format_problem() const;
};

// Reads a request target. nullopt when it cannot be parsed or its path is not "/ws".
std::optional<StreamRequest> parse_stream_target(std::string_view target);

}  // namespace parlevo::dev
