#include "audio/stt/proxy_messages.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "audio/stt/transcript_timestamp.hpp"
#include "lib/log_text.hpp"

namespace parlevo::audio {
namespace {

using nlohmann::json;

// The value if the member is present, else nullptr.
const json* member(const json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The member's text if it is a string, else `fallback`.
std::string text_or(const json& object, std::string_view key, std::string_view fallback) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// The same for a log line: the proxy's text cannot break the line or forge another one.
std::string loggable_text_or(const json& object, std::string_view key, std::string_view fallback) {
  return logging::printable(text_or(object, key, fallback));
}

// At most this much of an ignored message goes into its log line.
constexpr std::size_t ignored_text_shown = 120;

// The start of `text` for a log line: cut on a character boundary, control characters
// replaced so that a message cannot forge log lines.
std::string excerpt(std::string_view text) {
  std::size_t end = std::min(text.size(), ignored_text_shown);
  while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
    --end;
  std::string shown = logging::printable(text.substr(0, end));
  if (end < text.size())
    shown += "...";
  return shown;
}

struct Parsed {
  std::optional<json> message;  // nullopt when not taken
  std::string_view refusal;     // why well-formed JSON was not taken; empty for broken JSON
};

// Parses the message. Broken JSON is not taken, and neither is JSON that is nested too deeply
// or holds a number beyond double precision; for those two the reason is given.
Parsed parse_message(std::string_view text) {
  bool too_deep = false;
  const json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t, json&) {
    if (depth > max_proxy_message_depth) {
      too_deep = true;
      return false;  // not kept: the refused part never takes memory
    }
    return true;
  };
  try {
    json parsed = json::parse(text.begin(), text.end(), limit_depth);
    if (too_deep)
      return {std::nullopt, "nested too deeply"};
    return {std::move(parsed), {}};
  } catch (const json::out_of_range&) {
    return {std::nullopt, "a number out of range"};
  } catch (const json::exception&) {
    if (too_deep)
      return {std::nullopt, "nested too deeply"};
    return {};
  }
}

ProxyMessageOutcome on_transcript(const json& message, std::string_view speaker,
                                  std::chrono::system_clock::time_point handled_at) {
  // Only the literal true: interim results, and finals spelled in any other way, give nothing.
  const json* is_final = member(message, "is_final");
  if (!is_final || !is_final->is_boolean() || !is_final->get<bool>())
    return {};
  std::string text = text_or(message, "text", "");
  if (text.empty())
    return {};
  ProxyMessageOutcome outcome;
  outcome.event = ProxyEvent{"transcript",
                             make_transcript_chunk(message, std::move(text), speaker, handled_at)};
  outcome.forward_transcript = true;
  return outcome;
}

ProxyMessageOutcome on_provider_switch(json message) {
  ProxyMessageOutcome outcome;
  outcome.log =
      ProxyLogLine{logging::Level::warn, fmt::format("STT provider failover: {} \u2192 {}",
                                                     loggable_text_or(message, "from", "?"),
                                                     loggable_text_or(message, "to", "?"))};
  outcome.event = ProxyEvent{"provider-switch", std::move(message)};
  return outcome;
}

ProxyMessageOutcome on_error(json message) {
  ProxyMessageOutcome outcome;
  outcome.log = ProxyLogLine{
      logging::Level::error,
      fmt::format("STT proxy error: {}", loggable_text_or(message, "message", "unknown"))};
  outcome.event = ProxyEvent{"capture-error", std::move(message)};
  return outcome;
}

ProxyMessageOutcome on_connected(const json& message) {
  ProxyMessageOutcome outcome;
  outcome.log =
      ProxyLogLine{logging::Level::info, fmt::format("STT proxy confirmed connection: provider={}",
                                                     loggable_text_or(message, "provider", "?"))};
  return outcome;
}

}  // namespace

json make_transcript_chunk(const json& message, std::string text, std::string_view speaker,
                           std::chrono::system_clock::time_point handled_at) {
  const json* confidence = member(message, "confidence");
  const json* provider = member(message, "provider");
  return json{
      {"confidence", confidence && confidence->is_number() ? confidence->get<double>()
                                                           : default_transcript_confidence},
      {"provider", provider ? *provider : json(nullptr)},
      {"speaker", speaker},
      {"text", std::move(text)},
      {"timestamp", format_transcript_timestamp(handled_at)},
  };
}

ProxyMessageOutcome interpret_proxy_message(std::string_view text, std::string_view speaker,
                                            std::chrono::system_clock::time_point handled_at) {
  Parsed parsed = parse_message(text);
  if (!parsed.message) {
    if (parsed.refusal.empty())
      return {};
    ProxyMessageOutcome outcome;
    outcome.log =
        ProxyLogLine{logging::Level::warn, fmt::format("STT proxy message ignored for {} ({}): {}",
                                                       speaker, parsed.refusal, excerpt(text))};
    return outcome;
  }
  std::optional<json>& message = parsed.message;
  if (!message->is_object())
    return {};
  const json* type = member(*message, "type");
  if (!type || !type->is_string())
    return {};

  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "transcript")
    return on_transcript(*message, speaker, handled_at);
  if (kind == "provider_switch")
    return on_provider_switch(std::move(*message));
  if (kind == "error")
    return on_error(std::move(*message));
  if (kind == "connected")
    return on_connected(*message);
  return {};
}

}  // namespace parlevo::audio
