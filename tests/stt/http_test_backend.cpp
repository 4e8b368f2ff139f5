/*
 * Serves HTTP on loopback, plain or over TLS, recording each request in arrival order and
 * answering it as the Options say. The constructor hands both overloads of serve to a
 * LoopbackServer, whose thread runs them. serve loops over answer for one connection. answer reads
 * one request, records it under the mutex, and then either holds the connection open or replies
 * after the configured delay. Each change to the record list notifies changed_, which the waiting
 * methods sleep on, and the destructor stops the server before the members it calls back into are
 * destroyed.
 */
#include "http_test_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>

namespace parlevo::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;

// Names compare without regard to case; the first match in arrival order wins. An absent header
// gives an empty string, as does one sent empty.
std::string BackendRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (boost::beast::iequals(key, name))
      return value;
  return {};
}

HttpTestBackend::HttpTestBackend(Options options) : options_(options) {
  server_ = std::make_unique<LoopbackServer>(
      LoopbackServer::Handlers{[this](PlainSocket& s) { return serve(s); },
                               [this](TlsSocket& s) { return serve(s); }},
      options.tls);
}

HttpTestBackend::~HttpTestBackend() {
  // Joining the server thread here means no handler is still writing to requests_ or notifying
  // changed_ when the members are destroyed.
  server_->stop();
}

std::string HttpTestBackend::base_url(std::string_view scheme, std::string_view host) const {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(server_->port());
}

// A copy taken under the lock, so callers can read it while connections keep adding requests.
std::vector<BackendRequest> HttpTestBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpTestBackend::wait_for_requests(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// A default answered_at is what marks a request as not answered yet.
bool HttpTestBackend::wait_for_outcome(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return requests_.size() > index &&
           (requests_[index].client_went_away ||
            requests_[index].answered_at != std::chrono::steady_clock::time_point{});
  });
}

template <class Stream>
asio::awaitable<void> HttpTestBackend::serve(Stream& stream) {
  std::size_t connection = 0;
  {
    std::lock_guard lock(mutex_);
    connection = connections_++;
  }
  // Kept across requests on one connection, so bytes read past the end of one request are parsed
  // as the start of the next.
  boost::beast::flat_buffer buffer;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer idle(co_await asio::this_coro::executor);
  for (bool first = true;; first = false) {
    if (!first) {
      // An idle kept connection is closed after a while, as servers do.
      idle.expires_after(options_.idle_close);
      auto next =
          co_await (idle.async_wait(asio::use_awaitable) ||
                    tcp_of(stream).async_wait(asio::socket_base::wait_read, asio::use_awaitable));
      // Index 0 is the timer: it fired before the client sent anything, and the || operator has
      // cancelled the pending wait on the socket.
      if (next.index() == 0)
        break;
    }
    if (!co_await answer(stream, buffer, connection))
      break;
  }
  boost::system::error_code ignored;
  tcp_of(stream).shutdown(asio::socket_base::shutdown_send, ignored);
}

template <class Stream>
asio::awaitable<bool> HttpTestBackend::answer(Stream& stream, boost::beast::flat_buffer& buffer,
                                              std::size_t connection) {
  http::request<http::string_body> request;
  auto [error, size] =
      co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  if (error)
    co_return false;

  BackendRequest seen{std::string(request.method_string()),
                      std::string(request.target()),
                      {},
                      request.body(),
                      std::chrono::steady_clock::now(),
                      {},
                      false,
                      connection};
  for (const auto& field : request)
    seen.headers.emplace_back(field.name_string(), field.value());
  // Only the index is kept, not a reference: a later push_back may move the elements, so mark
  // looks the request up again under the lock.
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = requests_.size();
    requests_.push_back(std::move(seen));
  }
  changed_.notify_all();

  const auto mark = [&](auto change) {
    {
      std::lock_guard lock(mutex_);
      change(requests_[index]);
    }
    changed_.notify_all();
  };

  if (options_.answer == Answer::never) {
    // Holds the connection until the client ends it.
    char byte;
    // Whatever ends this read, the request is then marked as abandoned by its client.
    co_await stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    mark([](BackendRequest& r) { r.client_went_away = true; });
    co_return false;
  }

  asio::steady_timer delay(co_await asio::this_coro::executor, options_.delay);
  co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
  // Version 11 is HTTP/1.1; server_error gives status 500 with the same body.
  http::response<http::string_body> response{
      options_.answer == Answer::ok ? http::status::ok : http::status::internal_server_error, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = R"({"ok":true})";
  response.keep_alive(options_.keep_alive);
  response.prepare_payload();
  // Stamped before the write, so a waiter may wake before the client has the bytes.
  mark([](BackendRequest& r) { r.answered_at = std::chrono::steady_clock::now(); });
  auto [write_error, written] =
      co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  // Without keep-alive this returns false even after a good write, and serve then shuts the
  // connection's sending side.
  co_return !write_error && options_.keep_alive;
}

}  // namespace parlevo::testing
