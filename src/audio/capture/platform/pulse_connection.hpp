#pragma once
// One connection to the PulseAudio server, with the threaded main loop that runs its callbacks.
// Every call into libpulse on this connection happens with the main loop's lock held (PulseLock);
// callbacks run on the main loop's thread with the lock held too.

#include <memory>
#include <mutex>
#include <string>

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include "lib/expected.hpp"

namespace parlevo::audio::pulse {

struct MainloopDeleter {
  void operator()(pa_threaded_mainloop* mainloop) const { pa_threaded_mainloop_free(mainloop); }
};
struct ContextDeleter {
  void operator()(pa_context* context) const { pa_context_unref(context); }
};
struct OperationDeleter {
  void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

class PulseConnection {
 public:
  // Connects to the server that the environment names (PULSE_SERVER, the client configuration or
  // the user's runtime folder). A server is never started on demand. The failure is the library's
  // description, such as "Connection refused".
  //
  // Connections are set up one at a time through `connecting`, which every connection of one
  // library shares: the server's listening socket has a short queue of unaccepted connections,
  // and a client whose connection finds that queue full is refused at once, which a burst of
  // capture threads opening their devices together would otherwise run into.
  static Expected<std::shared_ptr<PulseConnection>> open(const char* client_name,
                                                         std::mutex& connecting);

  // Only open() makes connections.
  class Key {
    friend class PulseConnection;
    Key() = default;
  };
  explicit PulseConnection(Key);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() const { return context_.get(); }
  pa_threaded_mainloop* mainloop() const { return mainloop_.get(); }

  // The description of the context's last error. Lock held.
  std::string last_error() const;

  // Waits until a callback signals the main loop. Lock held.
  void wait() const { pa_threaded_mainloop_wait(mainloop_.get()); }
  // Wakes up wait(); called from callbacks.
  static void signal(pa_threaded_mainloop* mainloop) { pa_threaded_mainloop_signal(mainloop, 0); }

  // Waits until the operation has completed or been cancelled (as when the connection breaks).
  // The operation's callback, or the connection's state change, must signal. Lock held.
  // False when `operation` is null, which is how libpulse reports a refused request.
  bool complete(OperationPtr operation) const;

 private:
  std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> mainloop_;
  std::unique_ptr<pa_context, ContextDeleter> context_;
  bool running_ = false;
};

// Holds the main loop's lock for a scope. The lock is recursive.
class PulseLock {
 public:
  explicit PulseLock(const PulseConnection& connection) : mainloop_(connection.mainloop()) {
    pa_threaded_mainloop_lock(mainloop_);
  }
  ~PulseLock() { pa_threaded_mainloop_unlock(mainloop_); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* mainloop_;
};

}  // namespace parlevo::audio::pulse
