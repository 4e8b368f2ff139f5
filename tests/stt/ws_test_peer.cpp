/*
 * A scripted WebSocket server for tests, on a loopback server with or without TLS. Each accepted
 * connection runs serve(). It records the HTTP request head and answers the upgrade as the options
 * and answer_upgrades() choose. It then decodes client frames into messages while a per-connection
 * outbox channel carries the frames the test thread queues through send_text, send_ping,
 * send_close, drop and go_away. Recorded state lives in connections_, guarded by mutex_ and
 * announced on changed_, so test threads read copies or block in wait_until until a condition
 * holds.
 */
#include "ws_test_peer.hpp"

#include <algorithm>
#include <cctype>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace parlevo::testing {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct Outgoing {
  std::uint8_t opcode = 0;  // 0: no frame
  std::string payload;
  bool end_after = false;  // then the server's side of the TCP connection ends
};

// Case-insensitive comparison of header names; strings of different lengths never match.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string accept_value(std::string_view key) {
  // The key plus the fixed GUID of the WebSocket handshake, hashed with SHA-1 and base64-encoded,
  // gives the value the client expects in Sec-WebSocket-Accept.
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Room for base64 of the 20-byte digest: 4 * ((20 + 2) / 3) + 1 = 29, that is 28 characters plus
  // the NUL EVP_EncodeBlock appends; the returned length leaves the NUL out.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

// A server frame: final, unmasked.
std::string encode_frame(std::uint8_t opcode, std::string_view payload) {
  // 0x80 sets the final bit, and the opcode fills the low four bits; no mask bit is ever set.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t size = payload.size();
  // Lengths under 126 fit in the second byte; 126 announces a 16-bit length and 127 a 64-bit one,
  // both big-endian. For example, 300 bytes give 0x7E 0x01 0x2C.
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size < 65536) {
    frame += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8)
      frame += static_cast<char>((size >> shift) & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>((size >> shift) & 0xff);
  }
  frame += payload;
  return frame;
}

// Reads until `buffer` holds at least `size` bytes; false once the connection has ended.
template <class Stream>
asio::awaitable<bool> fill(Stream& stream, std::string& buffer, std::size_t size) {
  // Bytes already in buffer count toward size, so leftovers from an earlier read are used first;
  // any read error, end of stream included, gives false.
  char chunk[4096];
  while (buffer.size() < size) {
    auto [error, read] =
        co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error)
      co_return false;
    buffer.append(chunk, read);
  }
  co_return true;
}

// Folds bytes most significant first, so "\x01\x2C" gives 300.
std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char byte : bytes)
    value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

}  // namespace

std::string WsPeerConnection::header(std::string_view name) const {
  for (const auto& line : header_lines) {
    const auto colon = line.find(':');
    // The first matching line wins; the value starts two characters after the colon, assuming one
    // space, and is empty when the line ends there or no header matches.
    if (colon != std::string::npos && same_name(std::string_view(line).substr(0, colon), name))
      return line.substr(std::min(line.size(), colon + 2));
  }
  return {};
}

std::vector<std::string> WsPeerConnection::header_names() const {
  std::vector<std::string> names;
  for (const auto& line : header_lines)
    names.push_back(line.substr(0, line.find(':')));
  return names;
}

std::vector<WsPeerMessage> WsPeerConnection::data_messages() const {
  std::vector<WsPeerMessage> data;
  // Keeps text and binary messages only, dropping ping, pong and close.
  std::copy_if(messages.begin(), messages.end(), std::back_inserter(data),
               [](const auto& m) { return m.opcode == ws_text || m.opcode == ws_binary; });
  return data;
}

struct WsTestPeer::Live {
  // The outbox holds up to 64 queued frames; beyond that try_send fails.
  explicit Live(const asio::any_io_executor& executor) : outbox(executor, 64) {}
  asio::experimental::concurrent_channel<void(error_code, Outgoing)> outbox;
};

WsTestPeer::WsTestPeer(Options options) : options_(options) {
  server_ = std::make_unique<LoopbackServer>(
      LoopbackServer::Handlers{[this](PlainSocket& s) { return serve(s); },
                               [this](TlsSocket& s) { return serve(s); }},
      options.tls);
}

WsTestPeer::~WsTestPeer() {
  server_->stop();
  // The outboxes belong to the server's io_context and must go before it: the connections'
  // tasks, which hold them too, go with the io_context.
  live_.clear();
  server_.reset();
}

std::string WsTestPeer::base_url(std::string_view scheme, std::string_view host) const {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port());
}

std::vector<WsPeerConnection> WsTestPeer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

WsPeerConnection WsTestPeer::connection(std::size_t index) const {
  std::lock_guard lock(mutex_);
  // An index with no connection yet gives a default-constructed record rather than an error.
  return index < connections_.size() ? connections_[index] : WsPeerConnection{};
}

bool WsTestPeer::wait_until(const Condition& condition, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition runs under mutex_ once up front and again on each notification; false means the
  // timeout passed without it holding.
  return changed_.wait_for(lock, timeout, [&] { return condition(connections_); });
}

bool WsTestPeer::wait_for_data(std::size_t count, std::size_t index) const {
  return wait_until([&](const auto& all) {
    return all.size() > index && all[index].data_messages().size() >= count;
  });
}

bool WsTestPeer::wait_for_close(std::size_t index) const {
  return wait_until(
      [&](const auto& all) { return all.size() > index && all[index].close_received; });
}

bool WsTestPeer::wait_for_end(std::size_t index) const {
  return wait_until([&](const auto& all) { return all.size() > index && all[index].ended; });
}

void WsTestPeer::send_text(std::string text, std::size_t index) {
  post_to(index, ws_text, std::move(text), false);
}

void WsTestPeer::send_ping(std::string payload, std::size_t index) {
  post_to(index, ws_ping, std::move(payload), false);
}

void WsTestPeer::send_close(std::size_t index) {
  // end_after makes the server shut its send side once the close frame is written.
  post_to(index, ws_close, {}, true);
}

void WsTestPeer::drop(std::size_t index) {
  // Opcode 0 sends no frame; only the send side of the TCP connection is shut down.
  post_to(index, 0, {}, true);
}

void WsTestPeer::go_away() {
  server_->refuse();
  std::vector<std::shared_ptr<Live>> live;
  {
    std::lock_guard lock(mutex_);
    live = live_;
  }
  // Connections that have ended already take nothing more.
  for (const auto& connection : live)
    std::ignore = connection->outbox.try_send(error_code{}, Outgoing{0, {}, true});
}

void WsTestPeer::come_back() {
  server_->resume();
}

void WsTestPeer::answer_upgrades(Upgrade upgrade) {
  std::lock_guard lock(mutex_);
  upgrades_now_ = upgrade;
}

void WsTestPeer::stall_for(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  // Read by wait_out_stall, which holds back both the upgrade answer and each frame read.
  stalled_until_ = std::chrono::steady_clock::now() + duration;
}

asio::awaitable<void> WsTestPeer::wait_out_stall() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lock(mutex_);
      until = stalled_until_;
    }
    // The loop rereads the deadline, so a stall extended during a wait is honoured; an earlier one
    // takes effect only when the current wait ends.
    if (std::chrono::steady_clock::now() >= until)
      co_return;
    timer.expires_at(until);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void WsTestPeer::post_to(std::size_t index, std::uint8_t opcode, std::string payload,
                         bool end_after) {
  std::shared_ptr<Live> live;
  {
    std::lock_guard lock(mutex_);
    if (index >= live_.size())
      throw std::logic_error("no such connection");
    live = live_[index];
  }
  // Fails when the outbox is full or closed, and it is closed once the connection has ended.
  if (!live->outbox.try_send(error_code{}, Outgoing{opcode, std::move(payload), end_after}))
    throw std::logic_error("the connection takes nothing more");
}

template <class Fn>
void WsTestPeer::record(std::size_t index, Fn&& change) {
  {
    std::lock_guard lock(mutex_);
    change(connections_[index]);
  }
  // Notifying after the lock is released lets woken waiters take it at once.
  changed_.notify_all();
}

template <class Stream>
asio::awaitable<void> WsTestPeer::serve(Stream& stream) {
  const auto executor = co_await asio::this_coro::executor;
  auto live = std::make_shared<Live>(executor);
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // Registering the record and the outbox together keeps connections_ and live_ aligned index by
    // index.
    index = connections_.size();
    connections_.emplace_back();
    live_.push_back(live);
  }
  changed_.notify_all();

  // Reads, and discards, until the client ends the connection.
  std::string buffer;
  // The total includes bytes already buffered, so it counts everything received from the call on.
  auto drain = [&]() -> asio::awaitable<std::size_t> {
    std::size_t total = buffer.size();
    buffer.clear();
    while (co_await fill(stream, buffer, 1)) {
      total += buffer.size();
      buffer.clear();
    }
    co_return total;
  };

  // head_size includes the blank line's four bytes; anything read past it stays in buffer as the
  // start of frame data.
  auto [error, head_size] = co_await asio::async_read_until(
      stream, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (error) {
    record(index, [](auto& c) { c.ended = true; });
    co_return;
  }
  std::string key;
  record(index, [&](WsPeerConnection& c) {
    // Splits on CRLF: the first line is the request line and the rest are headers; a last line
    // without CRLF runs to the end.
    std::string_view head(buffer.data(), head_size - 4);
    for (bool first = true; !head.empty(); first = false) {
      const auto end = std::min(head.find("\r\n"), head.size());
      const std::string line(head.substr(0, end));
      head.remove_prefix(std::min(head.size(), end + 2));
      if (first)
        c.request_line = line;
      else
        c.header_lines.push_back(line);
    }
    // Empty when the client sent no key; the answer is computed from it anyway.
    key = c.header("Sec-WebSocket-Key");
  });
  buffer.erase(0, head_size);

  co_await wait_out_stall();
  // later_upgrades, when set, applies to every connection after the first, and answer_upgrades()
  // overrides both once called.
  Upgrade upgrade =
      index > 0 && options_.later_upgrades ? *options_.later_upgrades : options_.upgrade;
  {
    std::lock_guard lock(mutex_);
    upgrade = upgrades_now_.value_or(upgrade);
  }
  if (upgrade != Upgrade::accept) {
    // silence sends nothing and keeps the connection open; the refusals send a bodiless status and
    // shut the send side.
    if (upgrade != Upgrade::silence) {
      const std::string status = upgrade == Upgrade::refuse_401   ? "401 Unauthorized"
                                 : upgrade == Upgrade::refuse_403 ? "403 Forbidden"
                                                                  : "503 Service Unavailable";
      const std::string refusal =
          "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(refusal),
                                 asio::as_tuple(asio::use_awaitable));
      error_code ignored;
      tcp_of(stream).shutdown(asio::socket_base::shutdown_send, ignored);
    }
    // ended is recorded only after the client has closed its side.
    co_await drain();
    record(index, [](auto& c) { c.ended = true; });
    co_return;
  }

  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_value(key) + "\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));

  auto write_frames = [&]() -> asio::awaitable<void> {
    for (;;) {
      // closed turns true once read_frames closes the channel, which ends this loop.
      auto [closed, out] = co_await live->outbox.async_receive(asio::as_tuple(asio::use_awaitable));
      if (closed)
        co_return;
      if (out.opcode != 0) {
        const std::string frame = encode_frame(out.opcode, out.payload);
        co_await asio::async_write(stream, asio::buffer(frame),
                                   asio::as_tuple(asio::use_awaitable));
      }
      if (out.end_after) {
        error_code ignored;
        tcp_of(stream).shutdown(asio::socket_base::shutdown_send, ignored);
      }
    }
  };

  auto read_frames = [&]() -> asio::awaitable<void> {
    WsPeerMessage pending;
    for (;;) {
      co_await wait_out_stall();
      if (!co_await fill(stream, buffer, 2))
        break;
      // Byte 0 carries the final bit and opcode; byte 1 carries the mask bit and a 7-bit length.
      const auto opcode = static_cast<std::uint8_t>(buffer[0] & 0x0f);
      const bool final_frame = (buffer[0] & 0x80) != 0;
      const bool masked = (buffer[1] & 0x80) != 0;
      std::uint64_t size = buffer[1] & 0x7f;
      std::size_t header = 2;
      if (size == 126 || size == 127) {
        const std::size_t extra = size == 126 ? 2 : 8;
        if (!co_await fill(stream, buffer, header + extra))
          break;
        size = big_endian(std::string_view(buffer).substr(header, extra));
        header += extra;
      }
      std::string mask;
      if (masked) {
        if (!co_await fill(stream, buffer, header + 4))
          break;
        mask = buffer.substr(header, 4);
        header += 4;
      }
      // The whole frame must be buffered before it is parsed; bytes after it stay for the next
      // turn.
      if (!co_await fill(stream, buffer, header + size))
        break;
      std::string payload = buffer.substr(header, size);
      buffer.erase(0, header + size);
      for (std::size_t i = 0; masked && i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);

      // A continuation appends to the current data message, and opcodes 1 to 7 start a new one;
      // control frames leave it untouched, so they may arrive between fragments.
      if (opcode == 0) {
        pending.payload += payload;
      } else if (opcode < 8) {
        pending = {opcode, std::move(payload)};
      }
      const bool control = opcode >= 8;
      // Control frames are recorded at once, data messages only on their final fragment; one
      // unmasked recorded frame turns all_frames_masked false for good.
      if (control || final_frame) {
        WsPeerMessage message = control ? WsPeerMessage{opcode, std::move(payload)} : pending;
        record(index, [&](WsPeerConnection& c) {
          c.all_frames_masked = c.all_frames_masked && masked;
          c.messages.push_back(std::move(message));
          c.close_received = c.close_received || opcode == ws_close;
        });
      }
      // After a client close, an optional text frame and then a close that ends the send side are
      // queued, and the client's further bytes are counted until it ends.
      if (opcode == ws_close) {
        if (!options_.answer_to_close.empty())
          std::ignore =
              live->outbox.try_send(error_code{}, Outgoing{ws_text, options_.answer_to_close});
        std::ignore = live->outbox.try_send(error_code{}, Outgoing{ws_close, {}, true});
        const std::size_t after = co_await drain();
        record(index, [&](WsPeerConnection& c) { c.bytes_after_close = after; });
        break;
      }
    }
    record(index, [](auto& c) { c.ended = true; });
    // Closing the outbox ends write_frames, so the combined await below completes, and later
    // try_send calls fail.
    live->outbox.close();
  };

  using namespace asio::experimental::awaitable_operators;
  // With reads on, both loops run concurrently and serve() returns once both finish; otherwise
  // client frames are never read and only queued frames go out.
  if (options_.reads)
    co_await (read_frames() && write_frames());
  else
    co_await write_frames();
}

}  // namespace parlevo::testing
