#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "recognizer.hpp"

namespace parlevo::dev {

class ConsoleLog;

struct SttProxySettings {
  boost::asio::ip::tcp::endpoint listen;
  // When set, a client must present "Authorization: Bearer <token>"; otherwise any passes.
  std::optional<std::string> token;
  RecognizerModel model = RecognizerModel::debian_en_us();
};

// The local speech-to-text proxy: a WebSocket endpoint "/ws" that takes 16 kHz mono
// linear16 audio as binary messages and answers with JSON transcripts. A client that has no
// more audio may send the text message {"type":"CloseStream"} to get the final transcript of
// what it sent last, followed by the close.
class SttProxyServer {
 public:
  // Binds the listening socket at once, so that the port is known (and taken) on return.
  SttProxyServer(boost::asio::io_context& context, SttProxySettings settings, ConsoleLog& log);

  boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

  // Starts accepting connections on the context.
  void start();

 private:
  boost::asio::awaitable<void> accept_loop();

  boost::asio::io_context& context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  SttProxySettings settings_;
  ConsoleLog& log_;
  std::uint64_t next_connection_id_ = 1;
};

}  // namespace parlevo::dev
