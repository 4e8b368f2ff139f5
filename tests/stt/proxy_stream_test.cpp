// The proxy's WebSocket stream over a transport that the test lets write a few bytes at a time,
// against a WebSocket server in memory: a pong the transport takes in parts stays whole while
// audio is batched and while the stream closes.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "audio/stt/proxy_stream.hpp"

namespace parlevo::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using TestStream = beast::test::stream;

// A write that the test has not let through yet: its bytes, copied, and its handler.
struct HeldWrite {
  std::string bytes;
  asio::any_completion_handler<void(error_code, std::size_t)> handler;
};

// What the test controls of the client's transport: while `holding`, each write waits until
// the test lets some of its bytes through, as a busy socket takes part of a write.
struct WriteControl {
  TestStream* transport = nullptr;
  bool holding = false;
  std::optional<HeldWrite> held;

  // Lets at most `bytes` of the held write through and completes it with that count.
  void release(std::size_t bytes) {
    HeldWrite write = std::move(*held);
    held.reset();
    const std::size_t written = std::min(bytes, write.bytes.size());
    asio::write(*transport, asio::buffer(write.bytes.data(), written));
    asio::post(transport->get_executor(), [handler = std::move(write.handler), written]() mutable {
      std::move(handler)(error_code{}, written);
    });
  }
};

class ControlledTransport {
 public:
  using executor_type = TestStream::executor_type;

  ControlledTransport(asio::io_context& io, std::shared_ptr<WriteControl> control)
      : inner_(io), control_(std::move(control)) {
    control_->transport = &inner_;
  }

  TestStream& inner() { return inner_; }
  executor_type get_executor() { return inner_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (!control_->holding) {
            inner_.async_write_some(buffers, std::move(handler));
            return;
          }
          std::string bytes(asio::buffer_size(buffers), '\0');
          asio::buffer_copy(asio::buffer(bytes), buffers);
          control_->held.emplace(HeldWrite{std::move(bytes), std::move(handler)});
        },
        token, buffers);
  }

 private:
  TestStream inner_;
  std::shared_ptr<WriteControl> control_;
};

[[maybe_unused]] void teardown(beast::role_type role, ControlledTransport& transport,
                               error_code& error) {
  teardown(role, transport.inner(), error);
}

// What the WebSocket layer's own time-outs close.
[[maybe_unused]] void beast_close_socket(ControlledTransport& transport) {
  transport.inner().close();
}

template <class Handler>
void async_teardown(beast::role_type role, ControlledTransport& transport, Handler&& handler) {
  async_teardown(role, transport.inner(), std::forward<Handler>(handler));
}

class ProxyStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.next_layer().next_layer().next_layer().inner().connect(server_.next_layer());
    server_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong)
        pongs_.emplace_back(payload);
    });
    bool accepted = false;
    bool shaken = false;
    server_.async_accept([&](error_code error) { accepted = !error; });
    client_.async_handshake("proxy.test", "/ws", [&](error_code error) { shaken = !error; });
    settle();
    ASSERT_TRUE(accepted && shaken);
    client_.binary(true);
    // The client reads all along, as the session's reader does: that is what answers pings.
    client_.async_read(client_read_, [](error_code, std::size_t) {});
    settle();
  }

  // Runs every handler that is ready, and those they make ready, without waiting.
  void settle() {
    io_.restart();
    io_.poll();
  }

  // A ping from the server whose pong the client's transport is left holding, `taken` bytes of
  // it already written.
  void hold_a_pong_taken_in_part(std::size_t taken) {
    control_->holding = true;
    server_.async_ping(websocket::ping_data(ping_payload.data(), ping_payload.size()),
                       [](error_code) {});
    settle();
    ASSERT_TRUE(control_->held.has_value());
    control_->release(taken);
    settle();
    ASSERT_TRUE(control_->held.has_value());
  }

  // Lets every write through, a few bytes at a time.
  void release_all_writes() {
    while (control_->held) {
      control_->release(7);
      settle();
    }
  }

  // The data messages the server reads, until `count` or an error.
  std::vector<std::string> server_reads(std::size_t count, error_code& last_error) {
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < count; ++i) {
      beast::flat_buffer buffer;
      bool done = false;
      server_.async_read(buffer, [&](error_code error, std::size_t) {
        last_error = error;
        done = true;
      });
      settle();
      if (!done || last_error)
        break;
      messages.push_back(beast::buffers_to_string(buffer.data()));
    }
    return messages;
  }

  static constexpr std::string_view ping_payload = "a ping whose pong is long enough to be split";

  asio::io_context io_;
  std::shared_ptr<WriteControl> control_ = std::make_shared<WriteControl>();
  audio::ProxyStream<ControlledTransport> client_{io_, control_};
  websocket::stream<TestStream> server_{io_};
  beast::flat_buffer client_read_;
  std::vector<std::string> pongs_;
};

TEST_F(ProxyStreamTest, ABatchSentWhileAPongIsTakenInPartsGoesAfterTheWholePong) {
  hold_a_pong_taken_in_part(5);

  const std::string first(300, 'a');
  const std::string second(200, 'b');
  const std::vector<asio::const_buffer> batch{asio::buffer(first), asio::buffer(second)};
  std::optional<error_code> sent;
  asio::co_spawn(io_, audio::send_binaries(client_, batch),
                 [&](std::exception_ptr, error_code error) { sent = error; });
  settle();
  release_all_writes();
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);

  error_code error;
  EXPECT_EQ(server_reads(2, error), (std::vector<std::string>{first, second}));
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(pongs_, (std::vector<std::string>{std::string(ping_payload)}));
}

TEST_F(ProxyStreamTest, TheCloseWaitsForAPongTakenInPartsWithoutWakingAnyone) {
  hold_a_pong_taken_in_part(5);

  std::optional<error_code> closed;
  asio::co_spawn(io_, audio::close_after_writes(client_),
                 [&](std::exception_ptr, error_code error) { closed = error; });
  // Nothing happens while the pong is held: the close waits to be woken, not on a clock.
  io_.restart();
  const std::size_t handlers_run = io_.run_for(100ms);
  EXPECT_LE(handlers_run, 2u);
  EXPECT_FALSE(closed.has_value());

  release_all_writes();
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(*closed);
  error_code error;
  EXPECT_TRUE(server_reads(1, error).empty());
  EXPECT_EQ(error, websocket::error::closed);
  EXPECT_EQ(pongs_, (std::vector<std::string>{std::string(ping_payload)}));
}

}  // namespace
}  // namespace parlevo::testing
