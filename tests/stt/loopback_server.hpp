#pragma once
// A TCP server on 127.0.0.1 with a thread of its own, plain or TLS: the base of the tests'
// stand-ins for the proxy and the analysis backend.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "test_pki.hpp"

namespace parlevo::testing {

using PlainSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

inline PlainSocket& tcp_of(PlainSocket& socket) {
  return socket;
}
inline PlainSocket& tcp_of(TlsSocket& socket) {
  return socket.next_layer();
}

class LoopbackServer {
 public:
  // Serves every accepted connection with `serve`, after the TLS handshake when `tls` names a
  // certificate. Both overloads of the handler must be given; each runs on the server's thread.
  struct Handlers {
    std::function<boost::asio::awaitable<void>(PlainSocket&)> plain;
    std::function<boost::asio::awaitable<void>(TlsSocket&)> tls;
  };

  LoopbackServer(Handlers handlers, const CertifiedKey* tls);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  boost::asio::io_context& io() { return io_; }

  // Stops serving: the thread ends and every connection is closed.
  void stop();

  // Closes the listening socket, so that new connections are refused, as by a server that has
  // gone away; connections already made go on. resume() listens on the same port again.
  void refuse();
  void resume();

 private:
  boost::asio::awaitable<void> accept_loop();
  // Runs `step` on the server's thread and waits for it.
  void on_server_thread(std::function<void()> step);
  boost::asio::awaitable<void> serve(PlainSocket socket);

  Handlers handlers_;
  boost::asio::io_context io_;
  // The thread runs while refusing too, when no connection and no accept is left.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_{
      io_.get_executor()};
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace parlevo::testing
