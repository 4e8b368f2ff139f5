#include "audio/capture/platform/pulse_connection.hpp"

#include <pulse/error.h>

namespace parlevo::audio::pulse {

PulseConnection::PulseConnection(Key) : mainloop_(pa_threaded_mainloop_new()) {}

Expected<std::shared_ptr<PulseConnection>> PulseConnection::open(const char* client_name,
                                                                 std::mutex& connecting) {
  auto connection = std::make_shared<PulseConnection>(Key{});
  if (!connection->mainloop_)
    return fail("Cannot create the PulseAudio main loop");
  connection->context_.reset(
      pa_context_new(pa_threaded_mainloop_get_api(connection->mainloop_.get()), client_name));
  if (!connection->context_)
    return fail("Cannot create the PulseAudio context");

  pa_context_set_state_callback(
      connection->context(),
      [](pa_context*, void* mainloop) { signal(static_cast<pa_threaded_mainloop*>(mainloop)); },
      connection->mainloop());
  if (pa_threaded_mainloop_start(connection->mainloop()) < 0)
    return fail("Cannot start the PulseAudio main loop");
  connection->running_ = true;

  // Held until the server has answered, so that it has accepted this connection before the next
  // one knocks.
  const std::lock_guard one_at_a_time(connecting);
  PulseLock lock(*connection);
  if (pa_context_connect(connection->context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(connection->last_error());
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(connection->context());
    if (state == PA_CONTEXT_READY)
      return connection;
    if (!PA_CONTEXT_IS_GOOD(state))
      return fail(connection->last_error());
    connection->wait();
  }
}

PulseConnection::~PulseConnection() {
  if (context_) {
    PulseLock lock(*this);
    pa_context_set_state_callback(context_.get(), nullptr, nullptr);
    pa_context_disconnect(context_.get());
  }
  // Stopping joins the main loop's thread: no callback runs after this.
  if (running_)
    pa_threaded_mainloop_stop(mainloop_.get());
  context_.reset();
}

std::string PulseConnection::last_error() const {
  return pa_strerror(pa_context_errno(context_.get()));
}

bool PulseConnection::complete(OperationPtr operation) const {
  if (!operation)
    return false;
  while (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING)
    wait();
  return pa_operation_get_state(operation.get()) == PA_OPERATION_DONE;
}

}  // namespace parlevo::audio::pulse
