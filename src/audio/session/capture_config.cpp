#include <nlohmann/json.hpp>

#include "audio/session/capture_types.hpp"

namespace parlevo::audio {
namespace {

void read_text(const nlohmann::json& config, const char* key, std::string& field) {
  if (!config.is_object())
    return;
  const auto member = config.find(key);
  if (member != config.end() && member->is_string())
    field = member->get<std::string>();
}

void read_switch(const nlohmann::json& config, const char* key, bool& field) {
  if (!config.is_object())
    return;
  const auto member = config.find(key);
  if (member != config.end() && member->is_boolean())
    field = member->get<bool>();
}

}  // namespace

CaptureConfig CaptureConfig::read(const nlohmann::json& config,
                                  std::string_view default_proxy_url) {
  CaptureConfig result;
  result.stt_proxy_url = default_proxy_url;
  read_text(config, "authToken", result.auth_token);
  read_text(config, "sttProxyUrl", result.stt_proxy_url);
  read_text(config, "language", result.language);
  read_text(config, "provider", result.provider);
  read_text(config, "model", result.model);
  read_text(config, "supabaseUrl", result.supabase_url);
  read_text(config, "supabaseAnonKey", result.supabase_anon_key);
  read_text(config, "internalApiKey", result.internal_api_key);
  read_switch(config, "systemAudio", result.system_audio);
  return result;
}

}  // namespace parlevo::audio
