#pragma once
// A wake-up for one waiting coroutine: rings from any thread coalesce into one pending ring, and
// a ring made before the wait starts is not lost. Waiters re-check their condition after every
// wake-up, so spurious rings are harmless.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace parlevo::audio {

class Doorbell {
 public:
  explicit Doorbell(boost::asio::any_io_executor executor) : bell_(std::move(executor), 1) {}

  // Never waits; a second ring before the wait is taken is folded into the first.
  void ring() { bell_.try_send(boost::system::error_code{}); }

  // Completes on the next ring (or at once if one is pending). Cancellable.
  boost::asio::awaitable<void> wait() { co_await bell_.async_receive(boost::asio::use_awaitable); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace parlevo::audio
