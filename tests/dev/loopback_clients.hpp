/*
 * Gives tests blocking network helpers and a scratch folder. ContextThread runs an io_context on
 * its own thread so that a server under test can answer while the test thread calls http_request
 * or ProxyClient, each of which does its I/O synchronously on a private io_context.
 * TemporaryFolder creates a unique directory and removes it, with its contents, when it goes out
 * of scope.
 */
#pragma once
// Small blocking clients for talking to the local services over loopback in tests.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace parlevo::dev::testing {

// Runs an io_context on a thread of its own for the life of the object.
class ContextThread {
 public:
  // The work guard keeps run() from returning while the context has no work, so the thread stays
  // up until the destructor calls stop().
  ContextThread() : guard_(context_.get_executor()) {}
  ~ContextThread() {
    context_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  boost::asio::io_context& context() { return context_; }
  // Kept separate from the constructor so that a server can be created and started on context()
  // before the thread runs any handler.
  void start() {
    thread_ = std::thread([this] { context_.run(); });
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

using Headers = std::map<std::string, std::string>;

// Opens a fresh connection for each call on its own io_context and blocks until the whole response
// has been read; a failure to connect, write or read throws boost::system::system_error.
inline boost::beast::http::response<boost::beast::http::string_body> http_request(
    const boost::asio::ip::tcp::endpoint& server, boost::beast::http::verb method,
    const std::string& target, const Headers& headers = {}, const std::string& body = "") {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context context;
  beast::tcp_stream stream(context);
  stream.connect(server);
  // 11 means HTTP/1.1.
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) {
    request.set(name, value);
  }
  // A POST always gets a JSON content type and a Content-Length, even with an empty body; other
  // methods get them only when a body is given.
  if (!body.empty() || method == http::verb::post) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
  }
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  boost::system::error_code ignored;
  // Errors on shutdown are ignored, because the response has already been read in full.
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  return response;
}

// A WebSocket client of the speech-to-text proxy.
class ProxyClient {
 public:
  using Socket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  ProxyClient() : socket_(context_) {}

  // Connects and upgrades; returns the HTTP status of the upgrade answer (101 on success).
  unsigned connect(const boost::asio::ip::tcp::endpoint& server, const std::string& target,
                   const std::optional<std::string>& authorization) {
    namespace beast = boost::beast;
    boost::beast::get_lowest_layer(socket_).connect(server);
    socket_.set_option(beast::websocket::stream_base::decorator(
        [authorization](beast::websocket::request_type& request) {
          if (authorization) {
            request.set(beast::http::field::authorization, *authorization);
          }
        }));
    beast::websocket::response_type response;
    boost::system::error_code error;
    // The error_code overload keeps a refused upgrade from throwing, so a 401 or 404 answer is
    // returned as its status.
    socket_.handshake(response, "127.0.0.1", target, error);
    return response.result_int();
  }

  void send_binary(const void* data, std::size_t size) {
    socket_.binary(true);
    socket_.write(boost::asio::buffer(data, size));
  }

  // The next text message, or nullopt when the server closed the connection.
  std::optional<std::string> read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code error;
    // Any error ends reading, including a close that the server starts; last_error() then tells a
    // clean close apart from the rest.
    socket_.read(buffer, error);
    if (error) {
      last_error_ = error;
      return std::nullopt;
    }
    return boost::beast::buffers_to_string(buffer.cdata());
  }

  boost::system::error_code last_error() const { return last_error_; }
  Socket& socket() { return socket_; }

 private:
  boost::asio::io_context context_;
  Socket socket_;
  boost::system::error_code last_error_;
};

// A folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "parlevo-dev-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so afterwards
    // pattern holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TemporaryFolder() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Not copyable, so only one object ever removes the folder.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace parlevo::dev::testing
