#pragma once
// The layer between the proxy's WebSocket stream and its transport, which lets the program run
// the closing handshake its own way. The WebSocket layer's own close discards every message
// that arrives after our Close frame, but the proxy answers the end of the audio with the last
// final transcript before its own Close. So the program writes the Close frame itself, through
// this layer, and reading goes on as usual; from then on every write of the WebSocket layer
// (its answer to the proxy's Close, pongs) is dropped here, as the protocol forbids anything
// after a Close.

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "audio/stt/stream_layer.hpp"
#include "audio/stt/wrapped_handler.hpp"

namespace parlevo::audio {

// Counts a write of the WebSocket layer as finished, then hands its result on.
struct CountWriteEnd {
  std::size_t* writes_in_flight;

  template <class Handler>
  void operator()(Handler handler, boost::system::error_code error, std::size_t written) {
    --*writes_in_flight;
    std::move(handler)(error, written);
  }
};

template <class Inner>
class ClosingLayer : public StreamLayer<Inner> {
 public:
  using StreamLayer<Inner>::StreamLayer;

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (close_written_) {
            // Reported as written, so that the WebSocket layer goes on to its teardown.
            const auto executor =
                boost::asio::get_associated_executor(handler, this->get_executor());
            boost::asio::post(executor, [handler = std::move(handler),
                                         size = boost::asio::buffer_size(buffers)]() mutable {
              std::move(handler)(boost::system::error_code{}, size);
            });
            return;
          }
          ++writes_in_flight_;
          this->inner_.async_write_some(
              buffers, WrappedHandler(std::move(handler), CountWriteEnd{&writes_in_flight_}));
        },
        token, buffers);
  }

  // Whether the WebSocket layer is writing. A frame goes out in several writes only from one
  // completion to the next, so a caller on the stream's strand never sees half a frame.
  bool writing() const { return writes_in_flight_ > 0; }

  // Writes a masked Close frame without a status code; call while writing() is false. Nothing
  // is written through this layer afterwards.
  boost::asio::awaitable<boost::system::error_code> write_close() {
    close_written_ = true;
    std::uint32_t key = std::random_device{}();
    const unsigned char frame[] = {0x88,
                                   0x80,  // masked, no payload
                                   static_cast<unsigned char>(key >> 24),
                                   static_cast<unsigned char>(key >> 16),
                                   static_cast<unsigned char>(key >> 8),
                                   static_cast<unsigned char>(key)};
    auto [error, written] =
        co_await boost::asio::async_write(this->inner_, boost::asio::buffer(frame),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return error;
  }

 private:
  std::size_t writes_in_flight_ = 0;
  bool close_written_ = false;
};

}  // namespace parlevo::audio
