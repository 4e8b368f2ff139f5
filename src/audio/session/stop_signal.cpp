/*
 * StopSender and StopReceiver share one StopSignalState, guarded by a single mutex, which holds
 * the count of notices sent, the count of live sending ends and the registered waiters. Each
 * receiver owns a StopWaiter that records the notice count at the moment it subscribed, and poll
 * compares against that record, so only later notices count. A sender count of zero reads as
 * closed. notify and the last release copy the waiter list under the lock and ring the doorbells
 * after unlocking; a woken wait polls again, so merged or stray rings do no harm.
 */
#include "audio/session/stop_signal.hpp"

#include <algorithm>

namespace parlevo::audio {

namespace detail {

struct StopWaiter {
  StopWaiter(boost::asio::any_io_executor executor, std::uint64_t seen)
      : doorbell(std::move(executor)), notices_seen(seen) {}
  Doorbell doorbell;
  std::uint64_t notices_seen;  // notices already sent when the receiver was made
};

class StopSignalState {
 public:
  explicit StopSignalState(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)) {}

  std::shared_ptr<StopWaiter> add_waiter() {
    std::lock_guard lock(mutex_);
    // The waiter starts with the current notice count, so a notice sent before subscribe never
    // satisfies it.
    auto waiter = std::make_shared<StopWaiter>(executor_, notices_);
    waiters_.push_back(waiter);
    return waiter;
  }

  void remove_waiter(const std::shared_ptr<StopWaiter>& waiter) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
  }

  std::optional<StopReason> poll(const StopWaiter& waiter) const {
    std::lock_guard lock(mutex_);
    // When a notice is pending and the signal has also closed, the notice is reported.
    if (notices_ > waiter.notices_seen)
      return StopReason::notice;
    if (senders_ == 0)
      return StopReason::closed;
    return std::nullopt;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void release_sender() {
    std::vector<std::shared_ptr<StopWaiter>> to_wake;
    {
      std::lock_guard lock(mutex_);
      // Only the release that brings the count to zero wakes anyone; earlier releases change
      // nothing a waiter would see.
      if (--senders_ > 0)
        return;
      to_wake = waiters_;
    }
    for (const auto& waiter : to_wake)
      waiter->doorbell.ring();
  }

  std::size_t notify() {
    std::vector<std::shared_ptr<StopWaiter>> to_wake;
    {
      std::lock_guard lock(mutex_);
      ++notices_;
      to_wake = waiters_;
    }
    for (const auto& waiter : to_wake)
      waiter->doorbell.ring();
    return to_wake.size();
  }

 private:
  mutable std::mutex mutex_;
  boost::asio::any_io_executor executor_;
  std::vector<std::shared_ptr<StopWaiter>> waiters_;
  std::uint64_t notices_ = 0;
  std::size_t senders_ = 0;
};

}  // namespace detail

StopReceiver::StopReceiver(std::shared_ptr<detail::StopSignalState> state,
                           std::shared_ptr<detail::StopWaiter> waiter)
    : state_(std::move(state)), waiter_(std::move(waiter)) {}

// A moved-from receiver holds null pointers and has nothing to unregister.
StopReceiver::~StopReceiver() {
  if (state_ && waiter_)
    state_->remove_waiter(waiter_);
}

std::optional<StopReason> StopReceiver::poll() const {
  return state_->poll(*waiter_);
}

boost::asio::awaitable<StopReason> StopReceiver::wait() {
  for (;;) {
    if (auto reason = poll())
      co_return *reason;
    // Each ring only prompts another poll, which is why extra wake-ups cost nothing.
    co_await waiter_->doorbell.wait();
  }
}

StopSender::StopSender(std::shared_ptr<detail::StopSignalState> state) : state_(std::move(state)) {
  if (state_)
    state_->add_sender();
}

// Each copy registers as a sender of its own, so every copy must be released before the signal
// closes.
StopSender::StopSender(const StopSender& other) : StopSender(other.state_) {}

// `other` leaves with the old state, and its destructor releases that state.
StopSender& StopSender::operator=(StopSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

StopSender::~StopSender() {
  reset();
}

StopSender StopSender::create(boost::asio::any_io_executor executor) {
  return StopSender(std::make_shared<detail::StopSignalState>(std::move(executor)));
}

StopReceiver StopSender::subscribe() const {
  return StopReceiver(state_, state_->add_waiter());
}

std::size_t StopSender::notify() const {
  return state_ ? state_->notify() : 0;
}

void StopSender::reset() {
  // state_ is cleared before the release, so a later reset or the destructor does not release the
  // same end twice.
  if (state_)
    std::exchange(state_, nullptr)->release_sender();
}

}  // namespace parlevo::audio
