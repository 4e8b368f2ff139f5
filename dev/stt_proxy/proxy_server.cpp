#include "proxy_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy_connection.hpp"

namespace parlevo::dev {

namespace asio = boost::asio;

SttProxyServer::SttProxyServer(asio::io_context& context, SttProxySettings settings,
                               ConsoleLog& log)
    : context_(context),
      acceptor_(context, settings.listen),
      settings_(std::move(settings)),
      log_(log) {}

void SttProxyServer::start() {
  asio::co_spawn(context_, accept_loop(), asio::detached);
}

asio::awaitable<void> SttProxyServer::accept_loop() {
  for (;;) {
    // Each connection runs on a strand of its own: the context may run on several threads,
    // and a connection's reads, writes and timers must not overlap.
    auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(context_),
                                                           asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) {
      co_return;
    }
    if (error) {
      // Out of descriptors, most likely: pause rather than spin until some are released.
      asio::steady_timer pause(context_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(
        executor, serve_proxy_connection(std::move(socket), next_connection_id_++, settings_, log_),
        asio::detached);
  }
}

}  // namespace parlevo::dev
