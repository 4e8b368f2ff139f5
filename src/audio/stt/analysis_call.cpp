#include "audio/stt/analysis_call.hpp"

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

// The answer is read to its end so that the backend sees an orderly exchange, but no further
// than this.
constexpr std::uint64_t answer_body_limit = 1024 * 1024;

// Writes the request and reads the answer, which is then dropped.
template <class Stream>
asio::awaitable<error_code> exchange(Stream& stream, AnalysisRequest& request) {
  if (auto [error, written] =
          co_await http::async_write(stream, request.message, asio::as_tuple(asio::use_awaitable));
      error)
    co_return error;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> answer;
  answer.body_limit(answer_body_limit);
  auto [error, read] =
      co_await http::async_read(stream, buffer, answer, asio::as_tuple(asio::use_awaitable));
  co_return error;
}

}  // namespace

asio::awaitable<void> AnalysisClient::forward(const nlohmann::json& chunk) {
  auto request = build_analysis_request(target_, chunk);
  if (!request)
    co_return;
  std::ignore = co_await send(*request, std::chrono::steady_clock::now() + analysis_call_bound);
}

asio::awaitable<error_code> AnalysisClient::send(AnalysisRequest& request, Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  Resolved resolved = co_await resolve_until(request.address.host, request.address.port, deadline);
  if (resolved.error)
    co_return resolved.error;

  if (!request.address.tls) {
    beast::tcp_stream stream(executor);
    stream.expires_at(deadline);
    if (auto [error, endpoint] =
            co_await stream.async_connect(resolved.endpoints, asio::as_tuple(asio::use_awaitable));
        error)
      co_return error;
    co_return co_await exchange(stream, request);
  }

  asio::ssl::context* context = tls_context();
  if (!context)  // without the trust store no server could be checked
    co_return asio::error::operation_not_supported;
  beast::ssl_stream<beast::tcp_stream> stream(executor, *context);
  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_at(deadline);
  if (auto [error, endpoint] =
          co_await tcp.async_connect(resolved.endpoints, asio::as_tuple(asio::use_awaitable));
      error)
    co_return error;
  if (error_code error = expect_server_identity(stream.native_handle(), request.address.host))
    co_return error;
  if (auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
      error)
    co_return error;
  co_return co_await exchange(stream, request);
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
