/*
 * Accepts TCP connections and runs one detached coroutine per connection on the given io_context.
 * Each coroutine reads requests one at a time, within size limits and an idle timeout. It passes
 * each request to BackendService::handle and writes the answer, until the peer closes, an error
 * occurs or a response ends keep-alive.
 */
#include "http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "backend_service.hpp"

namespace parlevo::dev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// Makes an awaited operation report failure in error instead of throwing.
auto redirect(boost::system::error_code& error) {
  return asio::redirect_error(asio::use_awaitable, error);
}

HttpResponse too_large(unsigned version) {
  HttpResponse response{http::status::payload_too_large, version};
  response.set(http::field::content_type, "application/json");
  response.body() = R"({"error":"the body is larger than 64 KiB"})";
  // The rest of the oversized body is never read, so the connection is closed instead of reused.
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

}  // namespace

HttpServer::HttpServer(asio::io_context& context, const asio::ip::tcp::endpoint& listen,
                       BackendService& service)
    : context_(context), acceptor_(context, listen), service_(service) {}

void HttpServer::start() {
  asio::co_spawn(context_, accept_loop(), asio::detached);
}

asio::awaitable<void> HttpServer::accept_loop() {
  for (;;) {
    boost::system::error_code error;
    auto socket = co_await acceptor_.async_accept(redirect(error));
    // operation_aborted means the acceptor was closed or cancelled, so accepting stops for good.
    if (error == asio::error::operation_aborted) {
      co_return;
    }
    if (error) {
      // Out of descriptors, most likely: pause rather than spin until some are released.
      asio::steady_timer pause(context_, std::chrono::milliseconds(100));
      co_await pause.async_wait(redirect(error));
      continue;
    }
    asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::serve(asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code error;
  for (;;) {
    // Each request gets a fresh parser, since one parser reads one message. The buffer lives
    // across requests because it may already hold the start of the next one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kMaxBodyBytes);
    // The deadline is set once per request and covers both the read and the write. When it
    // expires, the pending operation fails and the loop ends.
    stream.expires_after(kIdleTimeout);
    co_await http::async_read(stream, buffer, parser, redirect(error));
    if (error == http::error::body_limit) {
      HttpResponse response = too_large(parser.get().version());
      co_await http::async_write(stream, response, redirect(error));
      break;
    }
    if (error) {
      break;
    }
    HttpResponse response = service_.handle(parser.get());
    const bool keep_alive = response.keep_alive();
    co_await http::async_write(stream, response, redirect(error));
    if (error || !keep_alive) {
      break;
    }
  }
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, error);
}

}  // namespace parlevo::dev
