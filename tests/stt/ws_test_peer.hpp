#pragma once
// A stand-in for the speech-to-text proxy: a WebSocket server written from the protocol's
// framing rules rather than with the client's library, so that it sees exactly what the client
// sends: the upgrade request byte for byte, every frame, and anything after a Close.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback_server.hpp"

namespace parlevo::testing {

enum WsOpcode : std::uint8_t {
  ws_text = 1,
  ws_binary = 2,
  ws_close = 8,
  ws_ping = 9,
  ws_pong = 10
};

struct WsPeerMessage {
  std::uint8_t opcode = 0;
  std::string payload;  // unmasked; fragments joined
};

struct WsPeerConnection {
  std::string request_line;               // "GET /ws?... HTTP/1.1"
  std::vector<std::string> header_lines;  // "Name: value", as received and in order
  std::vector<WsPeerMessage> messages;    // data messages and control frames, in order
  bool all_frames_masked = true;
  bool close_received = false;
  std::size_t bytes_after_close = 0;  // anything the client sent after its Close frame
  bool ended = false;                 // the client's side of the TCP connection has ended

  // The value of the first header with this name (any case), after the colon and one space.
  std::string header(std::string_view name) const;
  std::vector<std::string> header_names() const;
  std::vector<WsPeerMessage> data_messages() const;  // text and binary only
};

class WsTestPeer {
 public:
  enum class Upgrade {
    accept,      // 101 with the right accept value
    refuse_401,  // an HTTP 401 answer, then the connection's end
    refuse_403,  // the same with 403
    refuse_503,  // the same with 503, as from a proxy that is overloaded or restarting
    silence,     // the connection is accepted and never answered
  };
  struct Options {
    Upgrade upgrade = Upgrade::accept;
    // How connections after the first are answered; as the first when unset.
    std::optional<Upgrade> later_upgrades{};
    // False: after the upgrade nothing the client sends is read, as by a proxy that has hung.
    bool reads = true;
    // A text message sent in answer to the client's Close, before the answering Close.
    std::string answer_to_close{};
    const CertifiedKey* tls = nullptr;
  };

  explicit WsTestPeer(Options options);
  WsTestPeer() : WsTestPeer(Options{}) {}
  ~WsTestPeer();

  std::uint16_t port() const { return server_->port(); }
  // The base address to configure as sttProxyUrl, e.g. "http://127.0.0.1:40123".
  std::string base_url(std::string_view scheme = "http", std::string_view host = "127.0.0.1") const;

  std::vector<WsPeerConnection> connections() const;
  WsPeerConnection connection(std::size_t index = 0) const;

  using Condition = std::function<bool(const std::vector<WsPeerConnection>&)>;
  bool wait_until(const Condition& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until connection `index` has received `count` data messages.
  bool wait_for_data(std::size_t count, std::size_t index = 0) const;
  bool wait_for_close(std::size_t index = 0) const;
  bool wait_for_end(std::size_t index = 0) const;

  // To connection `index`, once upgraded: a text message; a ping; a Close frame then the end of
  // the connection; the end of the connection without a Close frame.
  void send_text(std::string text, std::size_t index = 0);
  void send_ping(std::string payload, std::size_t index = 0);
  void send_close(std::size_t index = 0);
  void drop(std::size_t index = 0);

  // An outage: every connection ends without a Close frame, and new ones are refused until
  // come_back(), which listens on the same port again.
  void go_away();
  void come_back();
  // From now on, how new connections are answered.
  void answer_upgrades(Upgrade upgrade);
  // A proxy that hangs for `duration`: nothing sent on any connection is read, and new
  // connections get no answer to their upgrade, until it has passed.
  void stall_for(std::chrono::milliseconds duration);

 private:
  struct Live;
  template <class Stream>
  boost::asio::awaitable<void> serve(Stream& stream);
  void post_to(std::size_t index, std::uint8_t opcode, std::string payload, bool end_after);
  template <class Fn>
  void record(std::size_t index, Fn&& change);

  // Waits, on the server's thread, until a stall has passed.
  boost::asio::awaitable<void> wait_out_stall();

  Options options_;
  mutable std::mutex mutex_;
  std::optional<Upgrade> upgrades_now_;  // set by answer_upgrades()
  std::chrono::steady_clock::time_point stalled_until_{};
  mutable std::condition_variable changed_;
  std::vector<WsPeerConnection> connections_;
  std::vector<std::shared_ptr<Live>> live_;
  std::unique_ptr<LoopbackServer> server_;  // last: stopped before the records go
};

}  // namespace parlevo::testing
