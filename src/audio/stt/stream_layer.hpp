#pragma once
// What the program's own layers between the proxy's WebSocket stream and its transport share:
// each owns the layer underneath, reads straight through it and hands the WebSocket layer's
// teardown down to it; each changes only how writes go out.

#include <concepts>
#include <utility>

#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace parlevo::audio {

template <class Inner>
class StreamLayer {
 public:
  using next_layer_type = Inner;
  using executor_type = typename Inner::executor_type;

  template <class... Args>
  explicit StreamLayer(Args&&... args) : inner_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }
  const Inner& next_layer() const noexcept { return inner_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

 protected:
  Inner inner_;
};

template <class Layer>
concept OwnStreamLayer = std::derived_from<Layer, StreamLayer<typename Layer::next_layer_type>>;

// The WebSocket layer's teardown goes to the layer underneath.
template <OwnStreamLayer Layer>
void teardown(boost::beast::role_type role, Layer& layer, boost::system::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, layer.next_layer(), error);
}

template <OwnStreamLayer Layer, class Handler>
void async_teardown(boost::beast::role_type role, Layer& layer, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

}  // namespace parlevo::audio
