#include "audio/capture/platform/pulse_connection.hpp"

#include <pulse/error.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace parlevo::audio::pulse {

bool runs_in_this_thread(const boost::asio::any_io_executor& executor) {
  if (const auto* pool = executor.target<boost::asio::thread_pool::executor_type>())
    return pool->running_in_this_thread();
  if (const auto* io = executor.target<boost::asio::io_context::executor_type>())
    return io->running_in_this_thread();
  return false;
}

PulseConnection::PulseConnection(Key, const boost::asio::any_io_executor& executor,
                                 std::shared_ptr<const void> executor_owner)
    : executor_owner_(std::move(executor_owner)), strand_(boost::asio::make_strand(executor)) {}

Expected<std::shared_ptr<PulseConnection>> PulseConnection::open(
    const char* client_name, std::mutex& connecting, const boost::asio::any_io_executor& executor,
    std::shared_ptr<const void> executor_owner) {
  auto connection = std::make_shared<PulseConnection>(Key{}, executor, std::move(executor_owner));
  if (connection->would_wait_on_itself())
    return fail(called_on_own_thread);

  // Held until the server has answered, so that it has accepted this connection before the next
  // one knocks.
  const std::lock_guard one_at_a_time(connecting);
  // Given once, by the context's state callback, which lets go of it at the same time.
  std::promise<Status> answered;
  auto answer = answered.get_future();
  const Status started = connection->call([&]() -> Status {
    connection->mainloop_ = std::make_unique<PulseAsioMainloop>(connection->strand_);
    connection->context_.reset(pa_context_new(connection->mainloop_->api(), client_name));
    if (!connection->context_)
      return fail("Cannot create the PulseAudio context");
    pa_context_set_state_callback(
        connection->context(),
        [](pa_context* context, void* userdata) {
          const pa_context_state_t state = pa_context_get_state(context);
          if (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
            return;
          pa_context_set_state_callback(context, nullptr, nullptr);
          static_cast<std::promise<Status>*>(userdata)->set_value(
              state == PA_CONTEXT_READY ? Status{}
                                        : Status(fail(pa_strerror(pa_context_errno(context)))));
        },
        &answered);
    if (pa_context_connect(connection->context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      pa_context_set_state_callback(connection->context(), nullptr, nullptr);
      return fail(connection->last_error());
    }
    return {};
  });
  if (!started)
    return fail(started.error());
  if (const Status ready = answer.get(); !ready)
    return fail(ready.error());
  return connection;
}

PulseConnection::~PulseConnection() {
  finish([context = std::move(context_), mainloop = std::move(mainloop_)]() mutable {
    if (context) {
      pa_context_set_state_callback(context.get(), nullptr, nullptr);
      pa_context_disconnect(context.get());
    }
    // The context lets go of its events, and the main loop of whatever it still holds.
    context.reset();
    mainloop.reset();
  });
}

std::string PulseConnection::last_error() const {
  return pa_strerror(pa_context_errno(context_.get()));
}

bool PulseConnection::complete(const std::function<pa_operation*()>& start) const {
  // Given once, by the operation's state callback, which lets go of the operation with it.
  std::promise<bool> completed;
  auto outcome = completed.get_future();
  call([&] {
    pa_operation* operation = start();
    if (!operation) {
      completed.set_value(false);
      return;
    }
    pa_operation_set_state_callback(
        operation,
        [](pa_operation* operation, void* userdata) {
          const pa_operation_state_t state = pa_operation_get_state(operation);
          if (state == PA_OPERATION_RUNNING)
            return;
          pa_operation_set_state_callback(operation, nullptr, nullptr);
          pa_operation_unref(operation);
          static_cast<std::promise<bool>*>(userdata)->set_value(state == PA_OPERATION_DONE);
        },
        &completed);
  });
  return outcome.get();
}

}  // namespace parlevo::audio::pulse
