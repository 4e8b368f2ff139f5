// A sound server that goes away in the middle of a client's handshake, at the moment PulseAudio's
// daemon hands the client memory to share (to move the connection onto a ring buffer there): the
// library's runtime must come out of it, so that the next query finds the server again.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "audio/capture/platform/platform_audio.hpp"
#include "private_pulse_server.hpp"

namespace parlevo::audio {
namespace {

using namespace std::chrono_literals;
using testing::PipeSource;
using testing::PrivateFolder;
using testing::PrivatePulseServer;
using testing::PulseServerSetting;

// A socket descriptor, closed when it goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path))
    throw std::invalid_argument("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// What one side sent in one piece, with the descriptors that came along.
struct Piece {
  std::vector<std::byte> bytes;
  std::vector<Socket> descriptors;
};

// Nothing when the side has closed.
std::optional<Piece> receive(int from) {
  std::array<std::byte, 65536> buffer;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 16)> control;
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t got = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC);
  if (got <= 0)
    return std::nullopt;
  Piece piece{{buffer.begin(), buffer.begin() + got}, {}};
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
      continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      piece.descriptors.emplace_back(fd);
    }
  }
  return piece;
}

// Passes bytes on, the descriptors with the first of them. The credentials a client or the
// server checks are attached by the kernel: this process's, the same user's.
void send_on(int to, std::span<const std::byte> bytes, const std::vector<Socket>& descriptors) {
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 16)> control{};
  bool with_descriptors = !descriptors.empty();
  while (!bytes.empty()) {
    iovec part{const_cast<std::byte*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (with_descriptors) {
      message.msg_control = control.data();
      message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
      for (std::size_t i = 0; i < descriptors.size(); ++i) {
        const int fd = descriptors[i].get();
        std::memcpy(CMSG_DATA(header) + i * sizeof(int), &fd, sizeof fd);
      }
    }
    const ssize_t sent = ::sendmsg(to, &message, MSG_NOSIGNAL);
    if (sent <= 0)
      return;  // that side is gone; so is the connection
    with_descriptors = false;
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
}

// Follows the frames of PulseAudio's native protocol in what one side sends: each is a
// descriptor of five big-endian 32-bit words (length, channel, offset high and low, flags) and
// `length` bytes. A packet's channel is 0xffffffff, and its bytes begin with its command as a
// tagged 32-bit number ('L' and the number); a frame on any other channel carries a memory block.
class FrameReader {
 public:
  struct Frame {
    std::size_t end;  // one past its last byte, in the piece read
    bool memory_block;
    std::optional<std::uint32_t> command;
  };

  // The frames that end in `bytes`, which follow what was read before.
  std::vector<Frame> read(std::span<const std::byte> bytes) {
    std::vector<Frame> ended;
    std::size_t at = 0;
    while (at < bytes.size()) {
      if (descriptor_filled_ < descriptor_.size()) {
        descriptor_[descriptor_filled_++] = bytes[at++];
        if (descriptor_filled_ == descriptor_.size()) {
          remaining_ = word(descriptor_, 0);
          head_filled_ = 0;
        }
      } else {
        const std::size_t taken = std::min(remaining_, bytes.size() - at);
        for (std::size_t i = 0; i < taken && head_filled_ < head_.size(); ++i)
          head_[head_filled_++] = bytes[at + i];
        at += taken;
        remaining_ -= taken;
      }
      if (descriptor_filled_ == descriptor_.size() && remaining_ == 0) {
        const bool memory_block = word(descriptor_, 1) != 0xffffffffu;
        std::optional<std::uint32_t> command;
        if (!memory_block && head_filled_ == head_.size() && head_[0] == std::byte{'L'})
          command = word(std::span(head_).subspan(1), 0);
        ended.push_back({at, memory_block, command});
        descriptor_filled_ = 0;
      }
    }
    return ended;
  }

 private:
  static std::uint32_t word(std::span<const std::byte> bytes, std::size_t index) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = (value << 8) | std::to_integer<std::uint32_t>(bytes[index * 4 + i]);
    return value;
  }

  std::array<std::byte, 20> descriptor_{};
  std::size_t descriptor_filled_ = 0;
  std::size_t remaining_ = 0;
  std::array<std::byte, 5> head_{};
  std::size_t head_filled_ = 0;
};

// The command with which a client names itself, its answer to the server's welcome.
constexpr std::uint32_t set_client_name_command = 9;

// Stands between this process's clients and the sound server, passing bytes and descriptors both
// ways, and breaks a connection right after the server's first memory-block frame: PulseAudio's
// daemon sends one during the handshake of a client that shares memory with it, to move the
// connection onto a ring buffer in that memory. The client can read all of the frame but no
// longer write, as when the server dies just after sending it. The frame's last byte waits until
// the client has sent its name (its answer to the server's welcome), so that the client meets the
// broken connection only once it has taken the frame.
class HandshakeBreaker {
 public:
  explicit HandshakeBreaker(const std::string& server_address)
      : server_path_(server_address.substr(server_address.find(':') + 1)) {
    listener_ = Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unix_address((folder_.path() / "native").string());
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0)
      throw std::runtime_error("cannot listen for clients");
    setting_.emplace("unix:" + (folder_.path() / "native").string());
    thread_ = std::thread([this] { run(); });
  }
  ~HandshakeBreaker() {
    stopping_ = true;
    thread_.join();
  }
  HandshakeBreaker(const HandshakeBreaker&) = delete;
  HandshakeBreaker& operator=(const HandshakeBreaker&) = delete;

  int breaks() const { return breaks_.load(); }

 private:
  struct Connection {
    Socket client;
    Socket server;
    FrameReader from_client;
    FrameReader from_server;
    bool client_named = false;
    // The memory-block frame's last byte, held back until the client has sent its name.
    std::optional<std::byte> held;
    bool done = false;
  };

  void run() {
    std::vector<std::unique_ptr<Connection>> connections;
    while (!stopping_) {
      std::vector<pollfd> watched{{listener_.get(), POLLIN, 0}};
      for (const auto& connection : connections) {
        watched.push_back({connection->client.get(), POLLIN, 0});
        // Nothing more of the server's passes while a frame's end is held back.
        watched.push_back({connection->held ? -1 : connection->server.get(), POLLIN, 0});
      }
      if (::poll(watched.data(), watched.size(), 20) <= 0)
        continue;
      // Only the connections that were polled have readiness to look at; one accepted now waits
      // for the next turn.
      const std::size_t polled = connections.size();
      if (watched[0].revents & POLLIN)
        accept_client(connections);
      for (std::size_t i = 0; i < polled; ++i) {
        Connection& connection = *connections[i];
        if (watched[1 + 2 * i].revents)
          pass_from_client(connection);
        if (!connection.done && watched[2 + 2 * i].revents)
          pass_from_server(connection);
      }
      std::erase_if(connections, [](const auto& connection) { return connection->done; });
    }
  }

  void accept_client(std::vector<std::unique_ptr<Connection>>& connections) {
    auto connection = std::make_unique<Connection>();
    connection->client = Socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    connection->server = Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unix_address(server_path_);
    if (connection->client.get() < 0 ||
        ::connect(connection->server.get(), reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) != 0)
      return;  // the client finds its connection closed
    connections.push_back(std::move(connection));
  }

  void pass_from_client(Connection& connection) {
    std::optional<Piece> piece = receive(connection.client.get());
    if (!piece) {
      connection.done = true;
      return;
    }
    for (const FrameReader::Frame& frame : connection.from_client.read(piece->bytes))
      connection.client_named |= frame.command == set_client_name_command;
    send_on(connection.server.get(), piece->bytes, piece->descriptors);
    if (connection.held && connection.client_named)
      break_after_held_byte(connection);
  }

  void pass_from_server(Connection& connection) {
    std::optional<Piece> piece = receive(connection.server.get());
    if (!piece) {
      connection.done = true;
      return;
    }
    std::span<const std::byte> bytes = piece->bytes;
    if (armed_) {
      for (const FrameReader::Frame& frame : connection.from_server.read(bytes)) {
        if (!frame.memory_block)
          continue;
        // What follows the frame in this piece never reaches the client.
        armed_ = false;
        connection.held = bytes[frame.end - 1];
        bytes = bytes.first(frame.end - 1);
        break;
      }
    }
    send_on(connection.client.get(), bytes, piece->descriptors);
    if (connection.held && connection.client_named)
      break_after_held_byte(connection);
  }

  // From here the client's writes fail while it can still read all that was sent to it.
  void break_after_held_byte(Connection& connection) {
    ::shutdown(connection.client.get(), SHUT_RD);
    send_on(connection.client.get(), std::span(&*connection.held, 1), {});
    connection.done = true;
    ++breaks_;
  }

  PrivateFolder folder_;
  std::string server_path_;
  Socket listener_;
  std::optional<PulseServerSetting> setting_;
  // Only the first connection that gets a memory block is broken; on the thread.
  bool armed_ = true;
  std::atomic<bool> stopping_{false};
  std::atomic<int> breaks_{0};
  std::thread thread_;
};

// A runtime of the test's own for the library. One stuck in a call into the library cannot be
// stopped: it is then left behind, still holding its io_context, so that the test fails instead
// of waiting for it for ever.
class Runtime {
 public:
  Runtime() {
    thread_ = std::thread([io = io_, ended = std::move(ending_)]() mutable {
      io->run();
      ended.set_value();
    });
  }
  ~Runtime() {
    work_.reset();
    io_->stop();
    if (ended_.wait_for(5s) == std::future_status::ready) {
      thread_.join();
    } else {
      ADD_FAILURE() << "the runtime is stuck";
      thread_.detach();
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() const { return io_->get_executor(); }

  // Whether the runtime takes a new step within a second.
  bool answers() const {
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> step = taken->get_future();
    boost::asio::post(*io_, [taken] { taken->set_value(); });
    return step.wait_for(1s) == std::future_status::ready;
  }

 private:
  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>(1);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(*io_);
  std::promise<void> ending_;
  std::future<void> ended_ = ending_.get_future();
  std::thread thread_;
};

TEST(PulseServerGoneDuringTheHandshake, LeavesTheLibraryWorking) {
  PrivatePulseServer server({{"microphone", "Test Microphone", "s16le", 16000, 1}});
  Runtime runtime;
  {
    const auto library = make_platform_audio_device_library(runtime.executor());
    {
      HandshakeBreaker breaker(server.address());
      // Found, when the server never offered memory to share, or failed with the broken
      // connection; either way at once, not after the bound for a server that does not answer.
      const auto asked = std::chrono::steady_clock::now();
      const Expected<std::unique_ptr<AudioDevice>> found = library->default_input_device();
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s)
          << (found ? std::string("found") : found.error());
      EXPECT_LE(breaker.breaks(), 1);
    }
    ASSERT_TRUE(runtime.answers());
    const Expected<std::unique_ptr<AudioDevice>> found = library->default_input_device();
    ASSERT_TRUE(found.ok() && *found) << (found ? std::string("none") : found.error());
    EXPECT_EQ(*(*found)->display_name(), "Test Microphone");
  }
  EXPECT_TRUE(runtime.answers());
}

}  // namespace
}  // namespace parlevo::audio
