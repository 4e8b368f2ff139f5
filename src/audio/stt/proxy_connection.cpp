#include "audio/stt/proxy_connection.hpp"

#include <span>
#include <string>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "audio/stt/proxy_stream.hpp"

namespace parlevo::audio {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

using PlainLayer = beast::tcp_stream;
using TlsLayer = beast::ssl_stream<beast::tcp_stream>;

// Writes the handshake's headers in the order the proxy expects: the client fills in its own
// (with the key it generated and later checks the answer against), and they are set again
// after the Authorization header, in order.
struct HandshakeHeaders {
  std::string authorization;

  void operator()(websocket::request_type& request) const {
    const std::string host(request[http::field::host]);
    const std::string key(request[http::field::sec_websocket_key]);
    request.clear();
    request.set(http::field::authorization, authorization);
    request.set(http::field::host, host);
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, key);
  }
};

template <class NextLayer>
class BeastProxyConnection final : public ProxyConnection {
 public:
  explicit BeastProxyConnection(
      const asio::any_io_executor& executor) requires std::is_same_v<NextLayer, PlainLayer>
      : stream_(executor) {}

  BeastProxyConnection(
      const asio::any_io_executor& executor,
      std::unique_ptr<asio::ssl::context> tls) requires std::is_same_v<NextLayer, TlsLayer>
      : tls_(std::move(tls)), stream_(executor, *tls_) {}

  ProxyStream<NextLayer>& stream() { return stream_; }

  asio::awaitable<error_code> send_binaries(std::span<const asio::const_buffer> payloads) override {
    co_return co_await audio::send_binaries(stream_, payloads);
  }

  asio::awaitable<ProxyRead> read_message(beast::flat_buffer& buffer) override {
    auto [error, size] = co_await stream_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    co_return ProxyRead{error, stream_.got_text()};
  }

  asio::awaitable<error_code> write_close() override {
    beast::get_lowest_layer(stream_).expires_after(proxy_close_bound);
    co_return co_await close_after_writes(stream_);
  }

  void abandon() override {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  std::unique_ptr<asio::ssl::context> tls_;  // used by stream_, so declared before it
  ProxyStream<NextLayer> stream_;
};

template <class Stream>
TlsLayer& tls_layer(Stream& stream) {
  return stream.next_layer().next_layer().next_layer();
}

// Resolution, TCP, TLS and the upgrade, each failing once the deadline has passed.
template <class NextLayer>
asio::awaitable<error_code> open(BeastProxyConnection<NextLayer>& connection,
                                 const ProxyRequest& request, Deadline deadline,
                                 websocket::response_type& answer) {
  const ServerAddress& address = request.address;
  auto& stream = connection.stream();
  auto& tcp = beast::get_lowest_layer(stream);

  Resolved resolved = co_await resolve_until(address.host, address.port, deadline);
  if (resolved.error)
    co_return resolved.error;

  tcp.expires_at(deadline);
  if (auto [error, endpoint] =
          co_await tcp.async_connect(resolved.endpoints, asio::as_tuple(asio::use_awaitable));
      error)
    co_return error;
  // Each chunk goes out as soon as it is written: no waiting to fill a segment.
  error_code no_delay_error;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), no_delay_error);
  // Audio in the kernel's send buffer when the connection breaks may never reach the proxy; a
  // small buffer keeps that well within what the session sends again after a loss, where the
  // kernel's own sizing may grow it to minutes of audio.
  error_code buffer_error;
  tcp.socket().set_option(asio::socket_base::send_buffer_size(proxy_send_buffer_bytes),
                          buffer_error);

  if constexpr (std::is_same_v<NextLayer, TlsLayer>) {
    if (error_code error = expect_server_identity(tls_layer(stream).native_handle(), address.host))
      co_return error;
    if (auto [error] = co_await tls_layer(stream).async_handshake(
            asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        error)
      co_return error;
  }

  stream.set_option(websocket::stream_base::decorator(HandshakeHeaders{request.authorization}));
  if (auto [error] = co_await stream.async_handshake(answer, address.authority, address.target,
                                                     asio::as_tuple(asio::use_awaitable));
      error)
    co_return error;

  // Streaming holds no timer: no deadline, no keep-alive pings of our own.
  tcp.expires_never();
  stream.binary(true);
  stream.read_message_max(proxy_message_limit);
  co_return error_code{};
}

bool is_timeout(const error_code& error, Deadline deadline) {
  return error == beast::error::timeout || error == asio::error::timed_out ||
         std::chrono::steady_clock::now() >= deadline;
}

}  // namespace

asio::awaitable<ProxyConnectResult> connect_to_proxy(const ProxyRequest& request,
                                                     Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<ProxyConnection> connection;
  websocket::response_type answer;
  error_code error;
  if (request.address.tls) {
    auto context = make_verifying_tls_context();
    if (!context)
      co_return ProxyConnectResult{nullptr, context.error()};
    auto tls = std::make_shared<BeastProxyConnection<TlsLayer>>(executor, std::move(*context));
    error = co_await open(*tls, request, deadline, answer);
    connection = std::move(tls);
  } else {
    auto plain = std::make_shared<BeastProxyConnection<PlainLayer>>(executor);
    error = co_await open(*plain, request, deadline, answer);
    connection = std::move(plain);
  }
  if (!error)
    co_return ProxyConnectResult{std::move(connection), {}};
  if (is_timeout(error, deadline))
    co_return ProxyConnectResult{nullptr, std::string(proxy_timeout_text)};
  const bool credentials_refused =
      error == websocket::condition::handshake_failed &&
      (answer.result() == http::status::unauthorized || answer.result() == http::status::forbidden);
  co_return ProxyConnectResult{nullptr, error.message(), credentials_refused};
}

}  // namespace parlevo::audio
