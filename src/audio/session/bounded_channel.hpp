#pragma once
// A bounded queue with many producers and one consumer, in one piece: a ring of fixed capacity,
// the consumer's pending wait, and one lock held only to move items in or out. Producers never
// wait and allocate nothing: a send into a full or closed channel fails and the item is dropped,
// and a send that finds the consumer waiting posts its wake-up to the consumer's executor. The
// consumer takes everything queued at each wake-up. The channel closes when its last sending end
// is released; the consumer still receives what is queued and learns of the end only after that.
// What a full channel refuses is counted in its drop account, by size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "audio/session/audio_drops.hpp"

namespace parlevo::audio {

namespace detail {

template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  using WaitSignature = void(boost::system::error_code);

  ChannelState(boost::asio::any_io_executor executor, std::size_t capacity, DropAccount overflow)
      : executor_(std::move(executor)), ring_(capacity), overflow_(std::move(overflow)) {}

  bool try_send(T&& item) { return try_send_all(std::span(&item, 1)) == 1; }

  // Moves in as many of `items` as fit, in order, and wakes the consumer once at most; the rest
  // are dropped (left moved-from or not). Returns how many went in.
  std::size_t try_send_all(std::span<T> items) {
    std::optional<Waiter> woken;
    std::size_t sent = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return 0;
      for (; sent < items.size() && count_ < ring_.size(); ++sent, ++count_)
        ring_[(head_ + count_) % ring_.size()] = std::move(items[sent]);
      if (sent > 0)
        woken = std::exchange(waiter_, std::nullopt);
    }
    complete(std::move(woken), {});
    if constexpr (requires(const T& item) { item.size(); }) {
      std::uint64_t refused = 0;
      for (const T& item : items.subspan(sent))
        refused += item.size();
      overflow_.add(refused);
    }
    return sent;
  }

  const DropAccount& overflow() const { return overflow_; }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void release_sender() {
    std::optional<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ > 0)
        return;
      closed_ = true;
      woken = std::exchange(waiter_, std::nullopt);
    }
    complete(std::move(woken), {});
  }

  // Completes once something is queued or the channel has closed: at once when that is so
  // already. Cancelling it completes it with operation_aborted. One wait at a time.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return boost::asio::async_initiate<Token, WaitSignature>(
        [self = this->shared_from_this()](auto handler) { self->start_wait(std::move(handler)); },
        token);
  }

  // Moves every queued item, oldest first, to the end of `into`; never waits.
  void drain(std::vector<T>& into) {
    std::lock_guard lock(mutex_);
    for (; count_ > 0; --count_, head_ = (head_ + 1) % ring_.size())
      into.push_back(std::move(ring_[head_]));
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (count_ == 0)
      return std::nullopt;
    T item = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return item;
  }

  // An item, or nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive())
        co_return item;
      if (closed_and_drained())
        co_return std::nullopt;
      co_await async_wait_ready(boost::asio::use_awaitable);
    }
  }

  bool closed_and_drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && count_ == 0;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // The consumer's pending wait: its handler, the executor that runs it (kept busy while the
  // wait is pending) and the slot through which it may be cancelled. Never holds an empty
  // handler: this Boost's type-erased handler cannot be moved when empty.
  struct Waiter {
    Waiter(boost::asio::any_completion_handler<WaitSignature> handler,
           boost::asio::any_io_executor executor, boost::asio::cancellation_slot slot)
        : handler(std::move(handler)), executor(std::move(executor)), slot(slot) {}
    boost::asio::any_completion_handler<WaitSignature> handler;
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_slot slot;
  };

  template <class Handler>
  void start_wait(Handler handler) {
    namespace asio = boost::asio;
    asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler, executor_),
                                                  asio::execution::outstanding_work.tracked);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    std::optional<Waiter> waiter(std::in_place, std::move(handler), std::move(executor), slot);
    bool ready = false;
    {
      std::lock_guard lock(mutex_);
      ready = count_ > 0 || closed_;
      if (!ready)
        waiter_ = std::move(waiter);
    }
    if (ready) {
      complete(std::move(waiter), {});
      return;
    }
    // The slot is used on the consumer's executor only: cancellation is emitted there, and
    // complete() clears the slot there.
    if (slot.is_connected())
      slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock())
          self->cancel_wait();
      });
  }

  void cancel_wait() {
    std::optional<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      woken = std::exchange(waiter_, std::nullopt);
    }
    complete(std::move(woken), boost::asio::error::operation_aborted);
  }

  // Runs the handler on its own executor, never inside the caller: the caller may be a
  // producer's thread or the cancellation slot itself. The executor is moved, not copied, and
  // stays out of the posted function: each copy of it counts the executor's work up and down.
  static void complete(std::optional<Waiter> waiter, boost::system::error_code result) {
    if (!waiter)
      return;
    const boost::asio::any_io_executor executor = std::move(waiter->executor);
    boost::asio::post(
        executor, [handler = std::move(waiter->handler), slot = waiter->slot, result]() mutable {
          slot.clear();
          std::move(handler)(result);
        });
  }

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<T> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
  std::optional<Waiter> waiter_;
  const DropAccount overflow_;
};

}  // namespace detail

// One sending end. Copies are further sending ends; the channel closes when the last one is
// released (destroyed, moved from and then destroyed, or reset()).
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {
    if (state_)
      state_->add_sender();
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Never waits. False when the channel is full or closed (the item is then dropped).
  bool try_send(T item) const { return state_ && state_->try_send(std::move(item)); }
  // Never waits: sends as many of `items` as fit, in order, with one wake-up of the consumer,
  // where sending them one by one could wake it for each. Returns how many went.
  std::size_t try_send_all(std::span<T> items) const {
    return state_ ? state_->try_send_all(items) : 0;
  }

  void reset() {
    if (state_)
      std::exchange(state_, nullptr)->release_sender();
  }

  // Where a stage that feeds this channel counts what it drops itself: the same speaker's
  // drops, at `place`.
  DropAccount drop_account(DropPlace place) const {
    return state_ ? DropAccount{state_->overflow().drops, place} : DropAccount{};
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;

  // The next item; nullopt once every sending end is gone and nothing is left queued.
  // Cancelling the wait loses no item.
  boost::asio::awaitable<std::optional<T>> receive() { return state_->receive(); }
  std::optional<T> try_receive() { return state_->try_receive(); }

  // Completes with no error once an item is queued or the channel has closed; cancellable
  // (operation_aborted), and a cancelled wait loses no item.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return state_->async_wait_ready(std::forward<Token>(token));
  }
  // Moves everything queued, oldest first, to the end of `into`.
  void drain(std::vector<T>& into) { state_->drain(into); }

  std::size_t queued() const { return state_->size(); }
  bool closed() const { return state_->closed(); }
  bool closed_and_drained() const { return state_->closed_and_drained(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  ChannelSender<T> sender;
  ChannelReceiver<T> receiver;
};

template <class T>
Channel<T> make_channel(boost::asio::any_io_executor executor, std::size_t capacity,
                        DropAccount overflow = {}) {
  auto state =
      std::make_shared<detail::ChannelState<T>>(std::move(executor), capacity, std::move(overflow));
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace parlevo::audio
