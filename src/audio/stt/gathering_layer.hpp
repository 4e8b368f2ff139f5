#pragma once
// The layer under the proxy's WebSocket stream that lets a batch of messages leave in one write
// to the transport. Audio arrives in batches (everything the capture handed over since the last
// wake-up), and writing each 10 ms message on its own costs a system call and a round of the
// event loop per message, which on an idle machine is most of what the upload costs.
//
// While gathering, the WebSocket layer's synchronous writes only append their bytes here (they
// neither block nor touch the transport); the next asynchronous write appends its own bytes and
// writes everything gathered at once, which ends the gathering. Every frame stays whole and in
// order only if that next write begins a frame: a write of the WebSocket layer already under
// way (a pong the transport took in part) would carry on with the gathered frames inside its
// own. So gathering begins only once no write is in flight (start_gathering), and from then on
// the WebSocket layer's asynchronous writes are one at a time, each a whole frame or more.

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "audio/stt/stream_layer.hpp"
#include "audio/stt/wrapped_handler.hpp"

namespace parlevo::audio {

template <class Inner>
class GatheringLayer : public StreamLayer<Inner> {
 public:
  using StreamLayer<Inner>::StreamLayer;

  // Whether a write of the WebSocket layer is under way. A frame goes out in several writes
  // only from one completion to the next, so a caller on the stream's strand never sees half a
  // frame.
  bool writing() const { return writes_in_flight_ > 0; }

  // Completes once no write of the WebSocket layer is under way; on the stream's strand.
  boost::asio::awaitable<void> until_idle() {
    while (writing())
      co_await idle_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Waits until no write is under way; synchronous writes from then on append to the gathered
  // bytes, until the next asynchronous write takes them out. The caller makes its synchronous
  // writes and starts that asynchronous one without waiting in between, so that nothing else
  // can begin a write first.
  boost::asio::awaitable<void> start_gathering() {
    co_await until_idle();
    gathered_.clear();
    gathering_ = true;
  }

  // Ends a gathering that no asynchronous write will take out; its bytes are dropped.
  void discard_gathered() {
    gathered_.clear();
    gathering_ = false;
  }

  // Only while gathering; any other synchronous write fails, since it would block the caller.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& error) {
    if (!gathering_) {
      error = boost::asio::error::operation_not_supported;
      return 0;
    }
    error = {};
    return append(buffers);
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code error;
    const std::size_t written = write_some(buffers, error);
    if (error)
      throw boost::system::system_error(error);
    return written;
  }

  // Reading is asynchronous only; these exist because the WebSocket layer's synchronous
  // writes ask for a stream that can do both.
  template <class Buffers>
  std::size_t read_some(const Buffers&, boost::system::error_code& error) {
    error = boost::asio::error::operation_not_supported;
    return 0;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers&) {
    throw boost::system::system_error(boost::asio::error::operation_not_supported);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          ++writes_in_flight_;
          if (!gathering_) {
            this->inner_.async_write_some(buffers,
                                          WrappedHandler(std::move(handler), CountEnd{this}));
            return;
          }
          gathering_ = false;
          const std::size_t own = append(buffers);
          boost::asio::async_write(this->inner_, boost::asio::buffer(gathered_),
                                   WrappedHandler(std::move(handler), ReportOwnBytes{this, own}));
        },
        token, buffers);
  }

 private:
  // The write that took the gathered bytes out reports its own bytes only: the gathered ones
  // belong to the synchronous writes, which have already been told they were written.
  struct ReportOwnBytes {
    GatheringLayer* layer;
    std::size_t own;

    template <class Handler>
    void operator()(Handler handler, boost::system::error_code error, std::size_t) {
      layer->gathered_.clear();
      layer->write_ended();
      std::move(handler)(error, error ? 0 : own);
    }
  };

  struct CountEnd {
    GatheringLayer* layer;

    template <class Handler>
    void operator()(Handler handler, boost::system::error_code error, std::size_t written) {
      layer->write_ended();
      std::move(handler)(error, written);
    }
  };

  // Wakes whoever waits for the writes to end. The handler about to run may start the next
  // write at once, so a waiter looks again when it wakes.
  void write_ended() {
    if (--writes_in_flight_ == 0)
      idle_.cancel();
  }

  template <class Buffers>
  std::size_t append(const Buffers& buffers) {
    const std::size_t size = boost::asio::buffer_size(buffers);
    const std::size_t offset = gathered_.size();
    gathered_.resize(offset + size);
    boost::asio::buffer_copy(boost::asio::buffer(gathered_.data() + offset, size), buffers);
    return size;
  }

  std::vector<unsigned char> gathered_;
  bool gathering_ = false;
  std::size_t writes_in_flight_ = 0;
  // Never expires: cancelling it wakes those waiting for the writes to end.
  boost::asio::steady_timer idle_{this->inner_.get_executor(),
                                  boost::asio::steady_timer::time_point::max()};
};

}  // namespace parlevo::audio
