#pragma once
// Pieces shared by the proxy connection and the analysis call: name resolution under a
// deadline, and verified TLS for clients.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "lib/expected.hpp"

namespace parlevo::audio {

using Deadline = std::chrono::steady_clock::time_point;

struct Resolved {
  boost::system::error_code error;  // timed_out when the deadline passed first
  boost::asio::ip::tcp::resolver::results_type endpoints;
};

// Resolves on the calling coroutine's executor, which must be a strand (or run on one thread),
// and gives up at the deadline or when the caller
// is cancelled. The system resolver cannot be interrupted, so a late lookup is left to finish
// on its own; its answer is then dropped.
boost::asio::awaitable<Resolved> resolve_until(std::string host, std::string port,
                                               Deadline deadline);

// A client context that checks the server's certificate chain against the system's trust
// store (which SSL_CERT_FILE and SSL_CERT_DIR replace) and accepts TLS 1.2 or newer.
Expected<std::unique_ptr<boost::asio::ssl::context>> make_verifying_tls_context();

// Sends the server name (for a host name, not for an address) and makes the handshake fail
// unless the certificate names `host`.
boost::system::error_code expect_server_identity(SSL* ssl, const std::string& host);

}  // namespace parlevo::audio
