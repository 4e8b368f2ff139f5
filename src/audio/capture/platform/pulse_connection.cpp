#include "audio/capture/platform/pulse_connection.hpp"

#include <algorithm>

#include <pulse/error.h>
#include <pulse/proplist.h>
#include <boost/asio/strand.hpp>

#include "lib/logging.hpp"

namespace parlevo::audio::pulse {

PulseConnection::PulseConnection(Key, const AudioLibraryExecutor& executor,
                                 std::shared_ptr<const void> executor_owner)
    : executor_owner_(std::move(executor_owner)),
      executor_(executor),
      strand_(boost::asio::make_strand(executor.get())) {}

bool Handoff::begin() {
  const std::lock_guard lock(mutex_);
  if (phase_ == Phase::abandoned)
    return false;
  phase_ = Phase::running;
  return true;
}

void Handoff::end() {
  {
    const std::lock_guard lock(mutex_);
    phase_ = Phase::ended;
  }
  changed_.notify_all();
}

bool Handoff::wait(AnswerDeadline deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return phase_ == Phase::ended; });
  if (phase_ == Phase::queued) {
    phase_ = Phase::abandoned;
    return false;
  }
  changed_.wait(lock, [this] { return phase_ == Phase::ended; });
  return true;
}

std::optional<ConnectingTurns::Turn> ConnectingTurns::take() {
  std::unique_lock lock(mutex_);
  const auto arrived = std::chrono::steady_clock::now();
  // The server answering a connection in line moves the bound on; a connection in line that got
  // no answer within its own bound ends the wait of everyone behind it.
  const auto bound = [&] { return std::max(arrived, last_answer_) + pulse_answer_bound; };
  while (taken_) {
    handed_on_.wait_until(lock, bound());
    if (std::chrono::steady_clock::now() >= bound() || last_silence_ > arrived)
      return std::nullopt;
  }
  taken_ = true;
  return Turn(*this);
}

void ConnectingTurns::hand_on(bool answered) {
  {
    const std::lock_guard lock(mutex_);
    taken_ = false;
    (answered ? last_answer_ : last_silence_) = std::chrono::steady_clock::now();
  }
  // After an answer the next one in line takes the turn: waking everyone in line at each turn
  // would take the processor from the handshake under way in a burst. After a silence everyone
  // in line gives up.
  if (answered)
    handed_on_.notify_one();
  else
    handed_on_.notify_all();
}

namespace {

struct ProplistDeleter {
  void operator()(pa_proplist* properties) const { pa_proplist_free(properties); }
};

// A context made with these shares no memory with the server, so the server never moves it onto
// a ring buffer in shared memory. libpulse (16.1) spins for ever in the teardown of a connection
// that broke while that move was under way (a server that died during the handshake), and it
// would do so on the thread that runs every connection. Audio then comes through the socket,
// one copy more, which at capture rates costs nothing worth measuring.
std::unique_ptr<pa_proplist, ProplistDeleter> unshared_memory_properties() {
  std::unique_ptr<pa_proplist, ProplistDeleter> properties(pa_proplist_new());
  pa_proplist_sets(properties.get(), PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "true");
  return properties;
}

}  // namespace

Expected<std::shared_ptr<PulseConnection>> PulseConnection::open(
    const char* client_name, ConnectingTurns& connecting, const AudioLibraryExecutor& executor,
    std::shared_ptr<const void> executor_owner) {
  auto connection = std::make_shared<PulseConnection>(Key{}, executor, std::move(executor_owner));
  if (connection->would_wait_on_itself())
    return fail(called_on_own_thread);

  // Held until the server has answered, so that it has accepted this connection before the next
  // one knocks.
  std::optional<ConnectingTurns::Turn> turn = connecting.take();
  if (!turn)
    return fail(no_answer_text);
  const AnswerDeadline deadline = answer_deadline();
  const Status started = connection->call([&]() -> Status {
    connection->mainloop_ = std::make_unique<PulseAsioMainloop>(connection->strand_);
    connection->context_.reset(pa_context_new_with_proplist(
        connection->mainloop_->api(), client_name, unshared_memory_properties().get()));
    if (!connection->context_)
      return fail("Cannot create the PulseAudio context");
    pa_context_set_state_callback(
        connection->context(),
        [](pa_context* context, void* userdata) {
          const pa_context_state_t state = pa_context_get_state(context);
          if (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
            return;
          pa_context_set_state_callback(context, nullptr, nullptr);
          static_cast<Answer<Status>*>(userdata)->give(
              state == PA_CONTEXT_READY ? Status{}
                                        : Status(fail(pa_strerror(pa_context_errno(context)))));
        },
        connection->connected_.get());
    if (pa_context_connect(connection->context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      pa_context_set_state_callback(connection->context(), nullptr, nullptr);
      return fail(connection->last_error());
    }
    return {};
  });
  if (!started) {
    if (started.error() != no_answer_text)
      turn->answered();
    return fail(started.error());
  }
  const std::optional<Status> ready = connection->connected_->wait_until(deadline);
  if (!ready)
    return fail(no_answer_text);
  turn->answered();
  if (!*ready)
    return fail(ready->error());
  return connection;
}

PulseConnection::~PulseConnection() {
  finish_within_bound([context = std::move(context_), mainloop = std::move(mainloop_),
                       connected = connected_]() mutable {
    if (context) {
      pa_context_set_state_callback(context.get(), nullptr, nullptr);
      pa_context_disconnect(context.get());
    }
    // The context lets go of its events, and the main loop of whatever it still holds.
    context.reset();
    mainloop.reset();
  });
}

void PulseConnection::report_late_teardown() {
  logging::warn("Closing a sound server connection took longer than {} s; it goes on meanwhile",
                pulse_answer_bound.count());
}

std::string PulseConnection::last_error() const {
  return pa_strerror(pa_context_errno(context_.get()));
}

namespace {

// An operation under way, from its start on the strand until it has completed or been
// cancelled. It holds itself, and with it what the operation's callbacks write to, until then.
struct PendingOperation {
  std::function<pa_operation*(pa_context*)> start;
  pa_context* context = nullptr;
  Answer<Status> outcome;
  pa_operation* operation = nullptr;
  std::shared_ptr<PendingOperation> self;

  // Cancelled, the operation fails with the context's error: the connection broke.
  static void on_state(pa_operation* operation, void* userdata) {
    auto& pending = *static_cast<PendingOperation*>(userdata);
    const pa_operation_state_t state = pa_operation_get_state(operation);
    if (state == PA_OPERATION_RUNNING)
      return;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(std::exchange(pending.operation, nullptr));
    pending.outcome.give(state == PA_OPERATION_DONE
                             ? Status{}
                             : Status(fail(pa_strerror(pa_context_errno(pending.context)))));
    // Last: this may free the pending operation.
    std::exchange(pending.self, nullptr).reset();
  }
};

}  // namespace

Status PulseConnection::complete(std::function<pa_operation*(pa_context*)> start) const {
  if (would_wait_on_itself())
    return fail(called_on_own_thread);
  const AnswerDeadline deadline = answer_deadline();
  auto pending = std::make_shared<PendingOperation>();
  pending->start = std::move(start);
  pending->context = context_.get();
  boost::asio::post(strand_, [pending] {
    pending->operation = pending->start(pending->context);
    if (!pending->operation) {
      pending->outcome.give(fail(pa_strerror(pa_context_errno(pending->context))));
      return;
    }
    pending->self = pending;
    pa_operation_set_state_callback(pending->operation, &PendingOperation::on_state, pending.get());
  });
  if (const std::optional<Status> outcome = pending->outcome.wait_until(deadline))
    return *outcome;
  // Given up: the operation is cancelled where it runs, after its start (the strand keeps their
  // order), and its callbacks never run again.
  boost::asio::post(strand_, [pending] {
    if (pending->operation)
      pa_operation_cancel(pending->operation);
  });
  return fail(no_answer_text);
}

}  // namespace parlevo::audio::pulse
