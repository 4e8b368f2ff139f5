#pragma once
// The program's one connection to the D-Bus session bus for its tray icons. GDBus makes the
// connection (and its authentication handshake) on its own worker thread, so the main thread
// never waits for the bus; whoever needs the connection asks to be told when it is there.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lib/expected.hpp"
#include "lib/platform/linux/glib_ptr.hpp"

namespace parlevo::platform::gtk {

class SessionBus : public std::enable_shared_from_this<SessionBus> {
 public:
  // The connection once made, or why it could not be.
  using Ready = std::function<void(Expected<GDBusConnection*> connection)>;
  using Ticket = std::uint64_t;

  // The bus that the program's tray icons share, starting its connection if nobody holds one.
  // Fails at once, without any I/O, when the desktop names no session bus that could be
  // reached. Main thread.
  static Expected<std::shared_ptr<SessionBus>> shared();

  struct Key {
   private:
    Key() = default;
    friend class SessionBus;
  };
  SessionBus(Key, std::string address);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Calls `ready` once the connection is made or has failed: at once when that is known
  // already, else later from the main loop, unless `forget` is called with the ticket first.
  Ticket when_ready(Ready ready);
  void forget(Ticket ticket);

  // A number no other user of this connection has had, for object paths of one's own.
  unsigned next_object_number() { return ++object_numbers_; }

 private:
  void connect();
  void connected(GObjectPtr<GDBusConnection> connection, std::string failure);

  std::string address_;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GDBusConnection> connection_;
  std::string failure_;
  std::map<Ticket, Ready> waiting_;
  Ticket last_ticket_ = 0;
  unsigned object_numbers_ = 0;
};

}  // namespace parlevo::platform::gtk
