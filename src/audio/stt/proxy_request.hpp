#pragma once
// The address and handshake request of one speech-to-text proxy session.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "audio/session/capture_types.hpp"
#include "audio/stt/server_address.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

// The upload format that the converter produces and the proxy is told about.
inline constexpr std::uint16_t upload_channels = 1;
inline constexpr std::uint32_t upload_sample_rate = 16000;
inline constexpr std::string_view upload_encoding = "linear16";

inline constexpr std::chrono::seconds proxy_connection_bound{10};

// The proxy's WebSocket URL: the configured base with its http(s) scheme turned into ws(s),
// then the path and the query. The values go in as they are, without percent-encoding, so a
// value that a URL cannot hold makes the URL unparsable.
std::string make_proxy_url(const CaptureConfig& config);

struct ProxyRequest {
  ServerAddress address;
  std::string authorization;  // "Bearer " and the token
};

// Fails on an unparsable URL or a header value that a header may not hold.
Expected<ProxyRequest> build_proxy_request(const CaptureConfig& config);

}  // namespace parlevo::audio
