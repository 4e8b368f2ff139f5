#pragma once
// The layer under the proxy's WebSocket stream that lets a batch of messages leave in one write
// to the transport. Audio arrives in batches (everything the capture handed over since the last
// wake-up), and writing each 10 ms message on its own costs a system call and a round of the
// event loop per message, which on an idle machine is most of what the upload costs.
//
// While gathering, the WebSocket layer's synchronous writes only append their bytes here (they
// neither block nor touch the transport); the next asynchronous write appends its own bytes and
// writes everything gathered at once, which ends the gathering. Every frame stays whole and in
// order: the WebSocket layer writes one frame per call, and its asynchronous writes (including
// its own pongs) are one at a time, so whichever comes first carries the gathered frames out.

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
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

  // Synchronous writes from here on append to the gathered bytes, until the next asynchronous
  // write takes them out.
  void gather() {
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
          if (!gathering_) {
            this->inner_.async_write_some(buffers, std::move(handler));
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
      std::move(handler)(error, error ? 0 : own);
    }
  };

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
};

}  // namespace parlevo::audio
