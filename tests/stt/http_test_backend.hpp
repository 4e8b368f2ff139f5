#pragma once
// A stand-in for the analysis backend: records every request as it arrived and answers as told.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "loopback_server.hpp"

namespace parlevo::testing {

struct BackendRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::chrono::steady_clock::time_point received_at;
  std::chrono::steady_clock::time_point answered_at;  // unset when never answered
  bool client_went_away = false;  // the client ended the connection before any answer
  std::size_t connection = 0;     // which of the backend's connections carried it, from 0

  std::string header(std::string_view name) const;
};

class HttpTestBackend {
 public:
  enum class Answer { ok, server_error, never };
  struct Options {
    Answer answer = Answer::ok;
    std::chrono::milliseconds delay{0};  // before answering
    // Keeps each connection open for further requests, closing it once it has been idle for
    // `idle_close`; otherwise each answer ends its connection.
    bool keep_alive = false;
    std::chrono::milliseconds idle_close{std::chrono::seconds(30)};
    const CertifiedKey* tls = nullptr;
  };

  explicit HttpTestBackend(Options options);
  HttpTestBackend() : HttpTestBackend(Options{}) {}
  ~HttpTestBackend();

  std::uint16_t port() const { return server_->port(); }
  // The base address to configure as supabaseUrl, e.g. "http://127.0.0.1:40124".
  std::string base_url(std::string_view scheme = "http", std::string_view host = "127.0.0.1") const;

  std::vector<BackendRequest> requests() const;
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until request `index` has been answered or its client has gone.
  bool wait_for_outcome(std::size_t index,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  template <class Stream>
  boost::asio::awaitable<void> serve(Stream& stream);
  // Answers one request; false when the connection is to end.
  template <class Stream>
  boost::asio::awaitable<bool> answer(Stream& stream, boost::beast::flat_buffer& buffer,
                                      std::size_t connection);

  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<BackendRequest> requests_;
  std::size_t connections_ = 0;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace parlevo::testing
