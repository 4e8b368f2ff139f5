#pragma once
// The stop order of one capture session: a one-to-many notification channel. A receiving end
// sees every notice sent after it was created; when the last sending end is released the signal
// is closed and every receiver sees that too. Receivers treat a notice and the closing alike:
// both mean stop.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/session/doorbell.hpp"

namespace parlevo::audio {

enum class StopReason { notice, closed };

namespace detail {
class StopSignalState;
struct StopWaiter;
}  // namespace detail

class StopReceiver {
 public:
  StopReceiver() = default;
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) noexcept = default;
  ~StopReceiver();

  // Completes once a notice sent after this receiver was made has arrived, or the signal has
  // closed. Cancellable; a stop that arrives while nobody waits is kept for the next wait.
  boost::asio::awaitable<StopReason> wait();

  // Whether wait() would complete at once, and why.
  std::optional<StopReason> poll() const;

 private:
  friend class StopSender;
  StopReceiver(std::shared_ptr<detail::StopSignalState> state,
               std::shared_ptr<detail::StopWaiter> waiter);

  std::shared_ptr<detail::StopSignalState> state_;
  std::shared_ptr<detail::StopWaiter> waiter_;
};

class StopSender {
 public:
  StopSender() = default;
  StopSender(const StopSender& other);
  StopSender(StopSender&& other) noexcept = default;
  StopSender& operator=(StopSender other) noexcept;
  ~StopSender();

  // Creates a signal; `executor` runs the receivers' wake-ups.
  static StopSender create(boost::asio::any_io_executor executor);

  // A new receiving end, which sees notices sent from now on.
  StopReceiver subscribe() const;

  // Sends one notice to every receiver. Returns the number of receivers reached (0 is fine).
  std::size_t notify() const;

  // Releases this sending end; the last release closes the signal.
  void reset();

  explicit operator bool() const { return state_ != nullptr; }

 private:
  explicit StopSender(std::shared_ptr<detail::StopSignalState> state);
  std::shared_ptr<detail::StopSignalState> state_;
};

}  // namespace parlevo::audio
