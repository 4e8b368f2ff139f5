/*
 * Builds a capture session's CaptureConfig from a JSON value: it starts from the defaults plus the
 * given proxy URL, and each known key overrides one field only when its JSON type matches that
 * field's type.
 */
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "audio/session/capture_types.hpp"

namespace parlevo::audio {
namespace {

// A member sets its field only when it has the field's JSON type; otherwise the default stays.
template <class Field>
void read_member(const nlohmann::json& config, const char* key, Field& field) {
  // Only these two field types are allowed, because the type test below tells just string from
  // boolean.
  static_assert(std::is_same_v<Field, std::string> || std::is_same_v<Field, bool>);
  // A null, array or scalar config leaves every field at its default.
  if (!config.is_object())
    return;
  const auto member = config.find(key);
  if (member == config.end())
    return;
  // For example, "systemAudio": "true" is a string, so system_audio keeps its default.
  const bool of_field_type =
      std::is_same_v<Field, bool> ? member->is_boolean() : member->is_string();
  if (of_field_type)
    field = member->get<Field>();
}

}  // namespace

CaptureConfig CaptureConfig::read(const nlohmann::json& config,
                                  std::string_view default_proxy_url) {
  CaptureConfig result;
  // This is set before reading, so an absent or non-string sttProxyUrl leaves the caller's default
  // in place.
  result.stt_proxy_url = default_proxy_url;
  read_member(config, "authToken", result.auth_token);
  read_member(config, "sttProxyUrl", result.stt_proxy_url);
  read_member(config, "language", result.language);
  read_member(config, "provider", result.provider);
  read_member(config, "model", result.model);
  read_member(config, "supabaseUrl", result.supabase_url);
  read_member(config, "supabaseAnonKey", result.supabase_anon_key);
  read_member(config, "internalApiKey", result.internal_api_key);
  read_member(config, "systemAudio", result.system_audio);
  read_member(config, "echoCancellation", result.echo_cancellation);
  return result;
}

}  // namespace parlevo::audio
