/*
 * Turns the capture configuration into the proxy's WebSocket address and its Authorization value,
 * giving a failure message when either cannot be used.
 */
#include "audio/stt/proxy_request.hpp"

#include <fmt/format.h>

#include "audio/stt/header_values.hpp"

namespace parlevo::audio {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never searched again and a
  // `to` that contains `from` cannot loop forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string make_proxy_url(const CaptureConfig& config) {
  std::string base = config.stt_proxy_url;
  replace_all(base, "https://", "wss://");
  replace_all(base, "http://", "ws://");
  return fmt::format(
      "{}/ws?provider={}&language={}&model={}&channels={}&sample_rate={}&encoding={}", base,
      config.provider, config.language, config.model, upload_channels, upload_sample_rate,
      upload_encoding);
}

Expected<ProxyRequest> build_proxy_request(const CaptureConfig& config) {
  // Parsing as the WebSocket family refuses a base whose scheme was neither http(s) nor ws(s) to
  // begin with, since only those two schemes were rewritten.
  auto address = parse_server_address(make_proxy_url(config), UrlFamily::websocket);
  if (!address)
    return fail(fmt::format("cannot build the STT proxy request: {}", address.error()));

  ProxyRequest request{std::move(*address), "Bearer " + config.auth_token};
  // The token goes into the header as it is, so the finished value is checked before any
  // connection uses it.
  if (Status checked = check_header_value("Authorization", request.authorization); !checked)
    return fail(fmt::format("cannot build the STT proxy request: {}", checked.error()));
  return request;
}

}  // namespace parlevo::audio
