#pragma once
// The WebSocket connection to the speech-to-text proxy, over plain TCP ("ws://") or verified
// TLS ("wss://"). Its session sends on it and its reader reads from it; both run on the
// connection's strand, and the WebSocket layer lets one write and one read be in flight at once.

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "audio/stt/network.hpp"
#include "audio/stt/proxy_request.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

// How long the closing handshake may take: the Close frame written, the proxy's last messages
// and its answering Close read.
inline constexpr std::chrono::seconds proxy_close_bound{3};

// The largest message taken from the proxy. Its messages are small JSON objects; a larger one
// fails the connection rather than the program's memory.
inline constexpr std::size_t proxy_message_limit = 1024 * 1024;

// The kernel's send buffer of the proxy's socket (the kernel doubles it for its own use): about
// four seconds of audio, and room for catching up at several times real time.
inline constexpr int proxy_send_buffer_bytes = 64 * 1024;

// The error text of a connection that did not complete within its bound.
inline constexpr std::string_view proxy_timeout_text =
    "WebSocket connection timeout (10s) \u2014 STT proxy unreachable";

struct ProxyRead {
  boost::system::error_code error;  // set when the connection has ended or failed
  bool text = false;                // a text message, else binary
};

class ProxyConnection {
 public:
  virtual ~ProxyConnection() = default;

  // Binary messages, each a message of its own and in order, written to the transport together;
  // complete once all are written and flushed.
  virtual boost::asio::awaitable<boost::system::error_code> send_binaries(
      std::span<const boost::asio::const_buffer> payloads) = 0;

  // The next data message, appended to `buffer`. Control frames are answered underneath.
  virtual boost::asio::awaitable<ProxyRead> read_message(boost::beast::flat_buffer& buffer) = 0;

  // Writes a Close frame without a status code. Reading goes on: the proxy's last messages
  // still arrive, and its answering Close ends reading with an error. From here the whole
  // connection, reading included, fails after proxy_close_bound.
  virtual boost::asio::awaitable<boost::system::error_code> write_close() = 0;

  // Drops the connection at once, without a closing handshake: every operation in flight
  // completes with an error, whatever the proxy does. Call on the connection's strand.
  virtual void abandon() = 0;
};

struct ProxyConnectResult {
  std::shared_ptr<ProxyConnection> connection;  // null when the attempt failed
  std::string error;                            // why it failed
  // The proxy refused the session's credentials (HTTP 401 or 403): asking again would get the
  // same answer. Every other failure, a 5xx answer included, may mend itself.
  bool refused = false;
};

// Connects on the calling coroutine's executor (a strand): resolution, TCP, TLS and the
// WebSocket upgrade, all before `deadline`. Fails with proxy_timeout_text when the deadline
// passes first, else with the client's description of the failure.
boost::asio::awaitable<ProxyConnectResult> connect_to_proxy(const ProxyRequest& request,
                                                            Deadline deadline);

}  // namespace parlevo::audio
