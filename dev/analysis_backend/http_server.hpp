#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace parlevo::dev {

class BackendService;

// Serves the backend's functions over HTTP/1.1 with keep-alive. Meant for one thread: the
// service and its database are used from the context's thread only.
class HttpServer {
 public:
  // Binds at once, so that the port is known (and taken) on return.
  HttpServer(boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& listen,
             BackendService& service);

  boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  void start();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  BackendService& service_;
};

}  // namespace parlevo::dev
