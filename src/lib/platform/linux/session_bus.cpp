#include "lib/platform/linux/session_bus.hpp"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "lib/log_text.hpp"
#include "lib/platform/linux/shell_log.hpp"

namespace parlevo::platform::gtk {
namespace {

// The session bus's address, without GLib's fallback of starting a bus of its own (through
// dbus-launch), on which no tray host could ever be found.
Expected<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const auto socket = std::filesystem::path(runtime) / "bus";
    std::error_code error;
    if (std::filesystem::is_socket(socket, error)) {
      const GCharPtr escaped(g_dbus_address_escape_value(socket.c_str()));
      return fmt::format("unix:path={}", escaped.get());
    }
  }
  return fail("no D-Bus session bus is available (DBUS_SESSION_BUS_ADDRESS is not set)");
}

// An address that no connection could ever be made to is known without trying one.
Expected<std::string> usable_session_bus_address() {
  auto address = session_bus_address();
  if (!address)
    return address;
  GError* raw_error = nullptr;
  const bool supported = g_dbus_is_supported_address(address->c_str(), &raw_error);
  const GErrorPtr error(raw_error);
  if (!supported)
    return fail(fmt::format("the D-Bus session bus at `{}` cannot be reached: {}", *address,
                            error->message));
  return address;
}

// The one bus the tray icons share while any of them holds it.
std::weak_ptr<SessionBus>& current_bus() {
  static std::weak_ptr<SessionBus> bus;
  return bus;
}

}  // namespace

Expected<std::shared_ptr<SessionBus>> SessionBus::shared() {
  // A failed connection stays the answer while icons that heard of it live, so that the
  // failure is told once; the icons of a page loaded later try again.
  if (auto bus = current_bus().lock())
    return bus;
  auto address = usable_session_bus_address();
  if (!address)
    return fail(address.error());
  auto bus = std::make_shared<SessionBus>(Key{}, std::move(address).value());
  bus->connect();
  current_bus() = bus;
  return bus;
}

SessionBus::SessionBus(Key, std::string address)
    : address_(std::move(address)), cancellable_(adopt(g_cancellable_new())) {}

SessionBus::~SessionBus() {
  g_cancellable_cancel(cancellable_.get());
  if (connection_)
    g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
}

void SessionBus::connect() {
  // The callback may come after the last icon let go of the bus: it holds a weak reference.
  auto owner = std::make_unique<std::weak_ptr<SessionBus>>(weak_from_this());
  g_dbus_connection_new_for_address(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable_.get(),
      [](GObject*, GAsyncResult* result, gpointer owner_pointer) {
        const std::unique_ptr<std::weak_ptr<SessionBus>> owner(
            static_cast<std::weak_ptr<SessionBus>*>(owner_pointer));
        GError* raw_error = nullptr;
        auto connection = adopt(g_dbus_connection_new_for_address_finish(result, &raw_error));
        const GErrorPtr error(raw_error);
        const auto bus = owner->lock();
        if (!bus) {
          if (connection)
            g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
          return;
        }
        bus->connected(std::move(connection), error ? error->message : "");
      },
      owner.release());
}

void SessionBus::connected(GObjectPtr<GDBusConnection> connection, std::string failure) {
  if (connection) {
    connection_ = std::move(connection);
  } else {
    failure_ = fmt::format("the D-Bus session bus at `{}` cannot be reached: {}",
                           logging::printable(address_), logging::printable(failure));
    shell_log(logging::Level::warn, "{}; no tray icon can be shown until it can", failure_);
  }
  // A waiting icon may close others, or itself, as it hears of the outcome.
  const auto keep_alive = shared_from_this();
  while (!waiting_.empty()) {
    auto ready = std::move(waiting_.extract(waiting_.begin()).mapped());
    if (connection_) {
      ready(connection_.get());
    } else {
      ready(fail(failure_));
    }
  }
}

SessionBus::Ticket SessionBus::when_ready(Ready ready) {
  const Ticket ticket = ++last_ticket_;
  if (connection_) {
    ready(connection_.get());
  } else if (!failure_.empty()) {
    ready(fail(failure_));
  } else {
    waiting_.emplace(ticket, std::move(ready));
  }
  return ticket;
}

void SessionBus::forget(Ticket ticket) {
  waiting_.erase(ticket);
}

}  // namespace parlevo::platform::gtk
