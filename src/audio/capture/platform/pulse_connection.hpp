#pragma once
// One connection to the PulseAudio server, run by an Asio executor through a strand of its own:
// libpulse's callbacks run there, and so must every call into libpulse on this connection.
// Threads outside the executor use the connection through call() and complete(), which hand a
// step to the strand and wait for its result.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <pulse/context.h>
#include <pulse/operation.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "audio/capture/platform/pulse_asio_mainloop.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio::pulse {

// Whether the calling thread is one that runs `executor`'s functions, for the executors the
// program hands to the library (an io_context's, a thread pool's).
bool runs_in_this_thread(const boost::asio::any_io_executor& executor);

// The failure of a call that would have to wait for the thread making it.
inline constexpr const char* called_on_own_thread =
    "The audio device library cannot be used on the thread that runs it";

struct ContextDeleter {
  void operator()(pa_context* context) const { pa_context_unref(context); }
};

class PulseConnection {
 public:
  using Strand = PulseAsioMainloop::Strand;

  // Connects to the server that the environment names (PULSE_SERVER, the client configuration or
  // the user's runtime folder), to be run by `executor`; `executor_owner`, if any, keeps the
  // executor running while the connection lives. A server is never started on demand. The
  // failure is the library's description, such as "Connection refused". Not to be called on a
  // thread of the executor (see would_wait_on_itself).
  //
  // Connections are set up one at a time through `connecting`, which every connection of one
  // library shares: the server's listening socket has a short queue of unaccepted connections,
  // and a client whose connection finds that queue full is refused at once, which a burst of
  // capture threads opening their devices together would otherwise run into.
  static Expected<std::shared_ptr<PulseConnection>> open(
      const char* client_name, std::mutex& connecting, const boost::asio::any_io_executor& executor,
      std::shared_ptr<const void> executor_owner);

  // Only open() makes connections.
  class Key {
    friend class PulseConnection;
    Key() = default;
  };
  PulseConnection(Key, const boost::asio::any_io_executor& executor,
                  std::shared_ptr<const void> executor_owner);
  // Tears the connection down on the strand and waits for that; see finish().
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Whether a call from this thread would wait for a step that only this thread could run: the
  // thread runs the connection's executor. Calls that wait fail there instead.
  bool would_wait_on_itself() const { return runs_in_this_thread(strand_.get_inner_executor()); }

  // Runs `step` on the strand and returns its result, waiting for it; at once when already on
  // the strand. Throws std::logic_error on another thread of the executor (would_wait_on_itself).
  template <class Step>
  std::invoke_result_t<Step&> call(Step step) const {
    if (strand_.running_in_this_thread())
      return step();
    if (would_wait_on_itself())
      throw std::logic_error("A PulseAudio call would wait for its own thread");
    std::packaged_task<std::invoke_result_t<Step&>()> task(std::move(step));
    auto result = task.get_future();
    boost::asio::post(strand_, [&task] { task(); });
    return result.get();
  }

  // Runs the operation that `start` begins on the strand (or null, which is how libpulse
  // reports a refused request) and waits until it has completed or been cancelled, as when the
  // connection breaks. Its own callbacks have run by then. False when refused or cancelled.
  bool complete(const std::function<pa_operation*()>& start) const;

  // Runs `teardown` on the strand and waits for it, so that no callback runs once this returns.
  // On the strand it runs at once. On another thread of the executor, where waiting would last
  // forever, it is queued without waiting: it must then own what it tears down.
  template <class Teardown>
  void finish(Teardown teardown) const {
    if (!strand_.running_in_this_thread() && would_wait_on_itself())
      boost::asio::post(strand_, std::move(teardown));
    else
      call(std::move(teardown));
  }

  // The description of the context's last error; on the strand.
  std::string last_error() const;
  // The same from any thread but the executor's.
  std::string error() const {
    return call([this] { return last_error(); });
  }

  // On the strand.
  pa_context* context() const { return context_.get(); }

 private:
  // Declared first: the executor outlives the strand's last use below.
  std::shared_ptr<const void> executor_owner_;
  Strand strand_;
  std::unique_ptr<PulseAsioMainloop> mainloop_;
  std::unique_ptr<pa_context, ContextDeleter> context_;
};

}  // namespace parlevo::audio::pulse
