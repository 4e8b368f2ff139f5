/*
 * Runs a listener on a system-chosen loopback port with an io_context thread of its own, and hands
 * each accepted socket to the plain or the TLS handler. The constructor binds, loads the
 * certificate when one is given, and spawns accept_loop, and only then starts the thread. refuse
 * and resume close and reopen the listener on that same thread through on_server_thread, which
 * blocks the caller until the step has run.
 */
#include "loopback_server.hpp"

#include <chrono>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlevo::testing {
namespace asio = boost::asio;

LoopbackServer::LoopbackServer(Handlers handlers, const CertifiedKey* tls)
    : handlers_(std::move(handlers)),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  if (tls) {
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(tls->certificate.string());
    tls_->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
  }
  // Spawned before the thread starts, so the first accept is already queued when run() begins.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::stop() {
  io_.stop();
  if (thread_.joinable())
    thread_.join();
}

// Must not be called from the server thread, because the posted step could not run while that
// thread blocks on the future. The by-reference captures hold only because this call waits for
// set_value.
void LoopbackServer::on_server_thread(std::function<void()> step) {
  std::promise<void> done;
  asio::post(io_, [&] {
    step();
    done.set_value();
  });
  done.get_future().wait();
}

void LoopbackServer::refuse() {
  on_server_thread([this] {
    boost::system::error_code ignored;
    // Closing cancels the pending accept, which ends accept_loop with an error.
    acceptor_.close(ignored);
  });
}

void LoopbackServer::resume() {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
  // The port may still be held for a moment by a socket of the closed listener's connections.
  for (int attempt = 0;; ++attempt) {
    boost::system::error_code error;
    on_server_thread([&] {
      acceptor_.open(endpoint.protocol(), error);
      if (!error)
        acceptor_.set_option(asio::socket_base::reuse_address(true), error);
      if (!error)
        acceptor_.bind(endpoint, error);
      if (!error)
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
      if (!error) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
      } else {
        boost::system::error_code ignored;
        // Closed again so that the next attempt's open starts from a fresh acceptor.
        acceptor_.close(ignored);
      }
    });
    if (!error)
      return;
    if (attempt == 100)
      throw boost::system::system_error(error, "listening again on the same port");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

asio::awaitable<void> LoopbackServer::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // This includes the cancellation caused by refuse(); resume() spawns a new loop.
    if (error)
      co_return;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LoopbackServer::serve(PlainSocket socket) {
  if (!tls_) {
    co_await handlers_.plain(socket);
    co_return;
  }
  // On a failed handshake the connection is dropped without calling the handler.
  TlsSocket stream(std::move(socket), *tls_);
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
  if (!error)
    co_await handlers_.tls(stream);
}

}  // namespace parlevo::testing
