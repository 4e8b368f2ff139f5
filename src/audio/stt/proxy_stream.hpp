#pragma once
// The WebSocket stream to the proxy over a transport (TCP, or TLS over TCP): the layers of our
// own between the two, and the two writes that must coordinate with the WebSocket layer's own
// writes (its pongs) through them.

#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include "audio/stt/closing_layer.hpp"
#include "audio/stt/gathering_layer.hpp"

namespace parlevo::audio {

template <class Transport>
using ProxyStream = boost::beast::websocket::stream<GatheringLayer<ClosingLayer<Transport>>>;

// Binary messages, each a message of its own and in order: every message but the last is
// framed into the gathering layer, and the last one's write takes them all out together. On
// the stream's strand.
template <class Transport>
boost::asio::awaitable<boost::system::error_code> send_binaries(
    ProxyStream<Transport>& stream, std::span<const boost::asio::const_buffer> payloads) {
  if (payloads.empty())
    co_return boost::system::error_code{};
  auto& gathering = stream.next_layer();
  co_await gathering.start_gathering();
  for (const boost::asio::const_buffer& payload : payloads.first(payloads.size() - 1)) {
    boost::system::error_code error;
    stream.write(payload, error);
    if (error) {
      gathering.discard_gathered();
      co_return error;
    }
  }
  auto [error, written] = co_await stream.async_write(
      payloads.back(), boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return error;
}

// Writes the Close frame once the WebSocket layer's write under way, if any (a pong), has ended:
// after it, never inside it. On the stream's strand.
template <class Transport>
boost::asio::awaitable<boost::system::error_code> close_after_writes(
    ProxyStream<Transport>& stream) {
  co_await stream.next_layer().until_idle();
  co_return co_await stream.next_layer().next_layer().write_close();
}

}  // namespace parlevo::audio
