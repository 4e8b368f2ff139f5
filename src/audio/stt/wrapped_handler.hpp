#pragma once
// A completion handler that runs a step of a stream layer of ours before (or instead of) handing
// the result on to the handler it wraps. It keeps that handler's associations (see the associator
// below), so that the operation underneath runs on the handler's executor, allocates with its
// allocator and is cancelled through its slot, as if the handler were given directly.

#include <cstddef>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/system/error_code.hpp>

namespace parlevo::audio {

// `Step` is called as step(handler, error, bytes) and must complete `handler` exactly once.
template <class Handler, class Step>
class WrappedHandler {
 public:
  WrappedHandler(Handler handler, Step step)
      : handler_(std::move(handler)), step_(std::move(step)) {}

  void operator()(boost::system::error_code error, std::size_t bytes) {
    std::move(step_)(std::move(handler_), error, bytes);
  }

  const Handler& handler() const noexcept { return handler_; }

 private:
  Handler handler_;
  Step step_;
};

}  // namespace parlevo::audio

// Every association of a WrappedHandler (executor, allocator, cancellation slot) is that of the
// handler it wraps, as for Asio's own handler binders.
template <template <class, class> class Associator, class Handler, class Step,
          class DefaultCandidate>
struct boost::asio::associator<Associator, parlevo::audio::WrappedHandler<Handler, Step>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const parlevo::audio::WrappedHandler<Handler, Step>& wrapped) noexcept {
    return Associator<Handler, DefaultCandidate>::get(wrapped.handler());
  }

  static auto get(const parlevo::audio::WrappedHandler<Handler, Step>& wrapped,
                  const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(wrapped.handler(), candidate)) {
    return Associator<Handler, DefaultCandidate>::get(wrapped.handler(), candidate);
  }
};
