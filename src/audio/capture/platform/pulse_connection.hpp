#pragma once
// One connection to the PulseAudio server, run by an Asio executor through a strand of its own:
// libpulse's callbacks run there, and so must every call into libpulse on this connection.
// Threads outside the executor use the connection through call() and complete(), which hand a
// step to the strand and wait for its result, never longer than pulse_answer_bound.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <pulse/context.h>
#include <pulse/operation.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "audio/capture/platform/audio_library_executor.hpp"
#include "audio/capture/platform/pulse_asio_mainloop.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio::pulse {

// The failure of a call that would have to wait for the thread making it.
inline constexpr const char* called_on_own_thread =
    "The audio device library cannot be used on the thread that runs it";

// How long a thread waits for the sound server's answer (or for the executor to take a step)
// before it gives up, and the failure it then reports. A server that stops answering (stopped,
// swapped out, deadlocked) would otherwise hold the caller for as long as libpulse's own
// time-outs, about 30 s, and the window with it.
inline constexpr std::chrono::seconds pulse_answer_bound{3};
inline constexpr const char* no_answer_text = "The sound server did not answer within 3 s";

using AnswerDeadline = std::chrono::steady_clock::time_point;

inline AnswerDeadline answer_deadline() {
  return std::chrono::steady_clock::now() + pulse_answer_bound;
}

// An answer given once on the strand and awaited by a thread outside it until a deadline. Shared
// between the two: an answer given after the waiter has given up goes nowhere.
template <class T>
class Answer {
 public:
  void give(T value) {
    {
      const std::lock_guard lock(mutex_);
      if (value_)
        return;
      value_.emplace(std::move(value));
    }
    given_.notify_all();
  }

  T wait() {
    std::unique_lock lock(mutex_);
    given_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

  std::optional<T> wait_until(AnswerDeadline deadline) {
    std::unique_lock lock(mutex_);
    given_.wait_until(lock, deadline, [this] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::optional<T> value_;
};

// A step handed to the strand by a waiting thread. The waiter gives up on a step the strand has
// not begun by the deadline, which then never runs, so that a step may use the waiter's own
// variables; one already running is short (no step waits) and is waited for to its end.
class Handoff {
 public:
  // On the strand: false when the waiter has given up.
  bool begin();
  void end();
  // False when the step had not begun by `deadline`; it never will.
  bool wait(AnswerDeadline deadline);

 private:
  enum class Phase { queued, running, ended, abandoned };
  std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::queued;
};

// Lets one connection of a library at a time be set up. A connection waits for its turn for as
// long as the server keeps answering the connections before it, and gives up once the server has
// answered none of them within pulse_answer_bound of its arrival (or of the last answer, if
// later), or once one before it got no answer: a burst of capture threads opening their devices
// together waits in line, while a server that stopped answering fails all of them within the
// bound instead of one bound after another.
class ConnectingTurns {
 public:
  class Turn {
   public:
    explicit Turn(ConnectingTurns& turns) : turns_(&turns) {}
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_)
        turns_->hand_on(answered_);
    }
    // The server answered this connection, whether it let it in or not.
    void answered() { answered_ = true; }

   private:
    ConnectingTurns* turns_;
    bool answered_ = false;
  };

  // Nothing when the server answered no connection in line within the bound.
  std::optional<Turn> take();

 private:
  void hand_on(bool answered);

  std::mutex mutex_;
  std::condition_variable handed_on_;
  bool taken_ = false;
  // When the server last answered a connection, and when one last got no answer.
  std::chrono::steady_clock::time_point last_answer_{};
  std::chrono::steady_clock::time_point last_silence_{};
};

struct ContextDeleter {
  void operator()(pa_context* context) const { pa_context_unref(context); }
};

class PulseConnection {
 public:
  using Strand = PulseAsioMainloop::Strand;

  // Connects to the server that the environment names (PULSE_SERVER, the client configuration or
  // the user's runtime folder), to be run by `executor`; `executor_owner`, if any, keeps the
  // executor running while the connection lives. A server is never started on demand. The
  // failure is the library's description, such as "Connection refused", or no_answer_text when
  // the server has not let the client in within pulse_answer_bound. Not to be called on a thread
  // of the executor (see would_wait_on_itself).
  //
  // Connections are set up one at a time through `connecting`, which every connection of one
  // library shares: the server's listening socket has a short queue of unaccepted connections,
  // and a client whose connection finds that queue full is refused at once, which a burst of
  // capture threads opening their devices together would otherwise run into (see
  // ConnectingTurns for how long a connection waits for its turn).
  static Expected<std::shared_ptr<PulseConnection>> open(
      const char* client_name, ConnectingTurns& connecting, const AudioLibraryExecutor& executor,
      std::shared_ptr<const void> executor_owner);

  // Only open() makes connections.
  class Key {
    friend class PulseConnection;
    Key() = default;
  };
  PulseConnection(Key, const AudioLibraryExecutor& executor,
                  std::shared_ptr<const void> executor_owner);
  // Tears the connection down on the strand and waits for that, within a bound; see
  // finish_within_bound().
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Whether a call from this thread would wait for a step that only this thread could run: the
  // thread runs the connection's executor. Calls that wait fail there instead.
  bool would_wait_on_itself() const { return executor_.runs_in_this_thread(); }

  // Runs `step` on the strand and returns its result (a Status for a step that returns nothing
  // or a Status, else an Expected of its result), waiting for it; at once when already on the
  // strand. Fails with no_answer_text when the strand has not taken the step within
  // pulse_answer_bound (the step then never runs), and with called_on_own_thread on another
  // thread of the executor.
  template <class Step>
  auto call(Step step) const {
    using Result = std::invoke_result_t<Step&>;
    using Returned = std::conditional_t<std::is_void_v<Result> || std::is_same_v<Result, Status>,
                                        Status, Expected<Result>>;
    if (!strand_.running_in_this_thread()) {
      if (would_wait_on_itself())
        return Returned(fail(called_on_own_thread));
    }
    std::optional<Returned> result;
    const auto run = [&] {
      if constexpr (std::is_void_v<Result>) {
        step();
        result.emplace();
      } else {
        result.emplace(step());
      }
    };
    if (strand_.running_in_this_thread()) {
      run();
      return std::move(*result);
    }
    auto handoff = std::make_shared<Handoff>();
    boost::asio::post(strand_, [handoff, &run] {
      if (!handoff->begin())
        return;  // the caller, and what `run` refers to, are gone
      run();
      handoff->end();
    });
    if (!handoff->wait(answer_deadline()))
      return Returned(fail(no_answer_text));
    return std::move(*result);
  }

  // Runs the operation that `start` begins on the strand and waits until it has completed.
  // `start` returns null when libpulse refuses the request; it owns whatever the operation's
  // callbacks write to, so that they may still run after a caller that gave up is gone, and the
  // caller reads that only once this has succeeded. Fails with the library's description when
  // the operation was refused or cancelled (the connection broke), and with no_answer_text when
  // the server has not completed it within pulse_answer_bound; the operation is then cancelled.
  Status complete(std::function<pa_operation*(pa_context*)> start) const;

  // Runs `teardown` on the strand and waits for it, so that no callback runs once this returns.
  // On the strand it runs at once. On another thread of the executor, where waiting would last
  // forever, it is queued without waiting: it must then own what it tears down. It waits for the
  // executor only, never for the server, and without a bound: what it tears down must not
  // outlive it.
  template <class Teardown>
  void finish(Teardown teardown) const {
    hand_over(std::move(teardown), [](Answer<bool>& done) { done.wait(); });
  }

  // Like finish(), but waits no longer than pulse_answer_bound, for a teardown that owns all it
  // touches and so may still run after this has returned: an executor that does not take the
  // step in time (held up by the library, or swamped) costs a warning in the log instead of the
  // caller's thread.
  template <class Teardown>
  void finish_within_bound(Teardown teardown) const {
    hand_over(std::move(teardown), [](Answer<bool>& done) {
      if (!done.wait_until(answer_deadline()))
        report_late_teardown();
    });
  }

  // The description of the context's last error; on the strand.
  std::string last_error() const;

  // On the strand.
  pa_context* context() const { return context_.get(); }

 private:
  static void report_late_teardown();

  // Runs `teardown` at once on the strand, queues it without waiting on another thread of the
  // executor, and otherwise queues it and lets `wait` wait for it. What the teardown holds is
  // released on the strand before the waiter hears that it has run.
  template <class Teardown, class Wait>
  void hand_over(Teardown teardown, Wait wait) const {
    if (strand_.running_in_this_thread()) {
      teardown();
      return;
    }
    if (would_wait_on_itself()) {
      boost::asio::post(strand_, std::move(teardown));
      return;
    }
    auto done = std::make_shared<Answer<bool>>();
    boost::asio::post(strand_, [teardown = std::move(teardown), done]() mutable {
      {
        Teardown owned = std::move(teardown);
        owned();
      }
      done->give(true);
    });
    wait(*done);
  }

  // Declared first: the executor outlives the strand's last use below.
  std::shared_ptr<const void> executor_owner_;
  AudioLibraryExecutor executor_;
  Strand strand_;
  std::unique_ptr<PulseAsioMainloop> mainloop_;
  std::unique_ptr<pa_context, ContextDeleter> context_;
  // Where the context's state callback gives its answer to open(); the callback holds it until
  // the teardown has taken the callback away.
  std::shared_ptr<Answer<Status>> connected_ = std::make_shared<Answer<Status>>();
};

}  // namespace parlevo::audio::pulse
