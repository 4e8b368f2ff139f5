#pragma once
// A bounded queue with many producers and one consumer. Producers never wait: a send into a
// full or closed channel fails and the item is dropped. The channel closes when its last
// sending end is released; the consumer still receives what is queued and learns of the end
// only after that.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/session/doorbell.hpp"

namespace parlevo::audio {

namespace detail {

template <class T>
class ChannelState {
 public:
  ChannelState(boost::asio::any_io_executor executor, std::size_t capacity)
      : capacity_(capacity), doorbell_(std::move(executor)) {}

  bool try_send(T&& item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_)
        return false;
      items_.push_back(std::move(item));
    }
    doorbell_.ring();
    return true;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void release_sender() {
    {
      std::lock_guard lock(mutex_);
      if (--senders_ > 0)
        return;
      closed_ = true;
    }
    doorbell_.ring();
  }

  // An item, or nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive())
        co_return item;
      {
        std::lock_guard lock(mutex_);
        if (closed_ && items_.empty())
          co_return std::nullopt;
      }
      co_await doorbell_.wait();
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty())
      return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool closed_ = false;
  Doorbell doorbell_;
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

  void reset() {
    if (state_)
      std::exchange(state_, nullptr)->release_sender();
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

  std::size_t queued() const { return state_->size(); }
  bool closed() const { return state_->closed(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  ChannelSender<T> sender;
  ChannelReceiver<T> receiver;
};

template <class T>
Channel<T> make_channel(boost::asio::any_io_executor executor, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::move(executor), capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace parlevo::audio
