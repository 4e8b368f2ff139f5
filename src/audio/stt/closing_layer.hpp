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

namespace parlevo::audio {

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
          this->inner_.async_write_some(buffers, std::move(handler));
        },
        token, buffers);
  }

  // Writes a masked Close frame without a status code; call while no write of the WebSocket
  // layer is under way (see close_after_writes). Nothing is written through this layer
  // afterwards.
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
  bool close_written_ = false;
};

}  // namespace parlevo::audio
