#pragma once
// The WebSocket connection to the speech-to-text proxy, over plain TCP ("ws://") or verified
// TLS ("wss://"). Its session sends on it and its reader reads from it; both run on the
// connection's strand, and the WebSocket layer lets one write and one read be in flight at once.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "audio/stt/network.hpp"
#include "audio/stt/proxy_request.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

// How long the closing handshake may wait for the proxy's answering Close when nothing else
// ends it.
inline constexpr std::chrono::seconds proxy_close_bound{2};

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

  // One binary message, complete once written and flushed.
  virtual boost::asio::awaitable<boost::system::error_code> send_binary(
      boost::asio::const_buffer payload) = 0;

  // The next data message, appended to `buffer`. Control frames are answered underneath.
  virtual boost::asio::awaitable<ProxyRead> read_message(boost::beast::flat_buffer& buffer) = 0;

  // Sends a Close frame without a status code and ends the closing handshake: when the proxy
  // answers, when reading has already failed, or after proxy_close_bound.
  virtual boost::asio::awaitable<boost::system::error_code> close() = 0;
};

// Connects on the calling coroutine's executor (a strand): resolution, TCP, TLS and the
// WebSocket upgrade, all before `deadline`. Fails with proxy_timeout_text when the deadline
// passes first, else with the client's description of the failure.
boost::asio::awaitable<Expected<std::shared_ptr<ProxyConnection>>> connect_to_proxy(
    const ProxyRequest& request, Deadline deadline);

}  // namespace parlevo::audio
