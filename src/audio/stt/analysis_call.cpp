#include "audio/stt/analysis_call.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace parlevo::audio {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// The answer is read to its end so that the connection can carry the next call, but no
// further than this.
constexpr std::uint64_t answer_body_limit = 1024 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

// One connection to the backend, plain or TLS, with what was read past the last answer.
class AnalysisClient::Connection {
 public:
  explicit Connection(PlainStream stream) : stream_(std::move(stream)) {}
  explicit Connection(TlsStream stream) : stream_(std::move(stream)) {}

  beast::tcp_stream& tcp() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); },
                      stream_);
  }

  // Whether a kept connection can still carry a request: the backend has neither closed it nor
  // sent anything unasked (which only a closing server does) while it was idle.
  bool still_open() {
    if (buffer_.size() > 0)
      return false;
    auto& socket = tcp().socket();
    error_code error;
    socket.non_blocking(true, error);
    if (error)
      return false;
    char byte;
    socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, error);
    error_code restore;
    socket.non_blocking(false, restore);
    return error == asio::error::would_block && !restore;
  }

  struct Outcome {
    error_code error;
    bool reusable = false;  // the answer was complete and the backend keeps the connection
  };

  // Writes the request and reads the answer, which is then dropped.
  asio::awaitable<Outcome> exchange(AnalysisRequest& request, Deadline deadline) {
    tcp().expires_at(deadline);
    Outcome outcome =
        co_await std::visit([&](auto& stream) { return exchange_on(stream, request); }, stream_);
    tcp().expires_never();
    co_return outcome;
  }

 private:
  template <class Stream>
  asio::awaitable<Outcome> exchange_on(Stream& stream, AnalysisRequest& request) {
    if (auto [error, written] = co_await http::async_write(stream, request.message,
                                                           asio::as_tuple(asio::use_awaitable));
        error)
      co_return Outcome{error};
    http::response_parser<http::string_body> answer;
    answer.body_limit(answer_body_limit);
    auto [error, read] =
        co_await http::async_read(stream, buffer_, answer, asio::as_tuple(asio::use_awaitable));
    co_return Outcome{error, !error && answer.keep_alive()};
  }

  std::variant<PlainStream, TlsStream> stream_;
  beast::flat_buffer buffer_;
};

AnalysisClient::AnalysisClient(AnalysisTarget target) : target_(std::move(target)) {}
AnalysisClient::~AnalysisClient() = default;
AnalysisClient::AnalysisClient(AnalysisClient&&) noexcept = default;
AnalysisClient& AnalysisClient::operator=(AnalysisClient&&) noexcept = default;

asio::awaitable<void> AnalysisClient::forward(const nlohmann::json& chunk) {
  auto request = build_analysis_request(target_, chunk);
  if (!request)
    co_return;
  const Deadline deadline = std::chrono::steady_clock::now() + analysis_call_bound;

  // Taken out for the call: a call that is abandoned or fails leaves no connection behind.
  std::unique_ptr<Connection> connection = std::move(kept_);
  if (connection && !connection->still_open())
    connection.reset();
  if (!connection)
    connection = co_await connect(request->address, deadline);
  if (!connection)
    co_return;
  const Connection::Outcome outcome = co_await connection->exchange(*request, deadline);
  if (outcome.reusable)
    kept_ = std::move(connection);
}

asio::awaitable<std::unique_ptr<AnalysisClient::Connection>> AnalysisClient::connect(
    const ServerAddress& address, Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  Resolved resolved = co_await resolve_until(address.host, address.port, deadline);
  if (resolved.error)
    co_return nullptr;

  if (!address.tls) {
    PlainStream stream(executor);
    stream.expires_at(deadline);
    if (auto [error, endpoint] =
            co_await stream.async_connect(resolved.endpoints, asio::as_tuple(asio::use_awaitable));
        error)
      co_return nullptr;
    co_return std::make_unique<Connection>(std::move(stream));
  }

  asio::ssl::context* context = tls_context();
  if (!context)  // without the trust store no server could be checked
    co_return nullptr;
  TlsStream stream(executor, *context);
  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_at(deadline);
  if (auto [error, endpoint] =
          co_await tcp.async_connect(resolved.endpoints, asio::as_tuple(asio::use_awaitable));
      error)
    co_return nullptr;
  if (expect_server_identity(stream.native_handle(), address.host))
    co_return nullptr;
  if (auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
      error)
    co_return nullptr;
  co_return std::make_unique<Connection>(std::move(stream));
}

asio::ssl::context* AnalysisClient::tls_context() {
  if (!tls_) {
    auto made = make_verifying_tls_context();
    if (!made)
      return nullptr;
    tls_ = std::move(*made);
  }
  return tls_.get();
}

}  // namespace parlevo::audio
