#pragma once
// Where a URL points a client: the server to connect to, the Host value and the request target.

#include <string>
#include <string_view>

#include "lib/expected.hpp"

namespace parlevo::audio {

enum class UrlFamily {
  websocket,  // "ws://" and "wss://"
  http,       // "http://" and "https://"
};

struct ServerAddress {
  bool tls = false;
  // For name resolution and the certificate check: escapes decoded, IPv6 without brackets.
  std::string host;
  std::string port;
  // The Host value: the URL's host, and its port only when the URL names one.
  std::string authority;
  // Path and query, as written in the URL.
  std::string target;
};

// Parses an absolute URL of the given family. Fails on a malformed URL, another scheme, a
// missing host or a port outside 1..65535.
Expected<ServerAddress> parse_server_address(std::string_view url, UrlFamily family);

}  // namespace parlevo::audio
