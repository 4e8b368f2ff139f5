#include "lib/platform/linux/wayland_outputs.hpp"

#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include <cstring>
#include <memory>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace parlevo::platform::gtk {
namespace {

template <auto destroy>
struct Destroy {
  template <class T>
  void operator()(T* object) const {
    destroy(object);
  }
};
using EventQueue = std::unique_ptr<wl_event_queue, Destroy<wl_event_queue_destroy>>;
using DisplayWrapper = std::unique_ptr<void, Destroy<wl_proxy_wrapper_destroy>>;
using Registry = std::unique_ptr<wl_registry, Destroy<wl_registry_destroy>>;
using OutputManager =
    std::unique_ptr<zxdg_output_manager_v1, Destroy<zxdg_output_manager_v1_destroy>>;
using XdgOutput = std::unique_ptr<zxdg_output_v1, Destroy<zxdg_output_v1_destroy>>;

// The output manager, once the registry has announced it; the name event needs version 2.
void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto& manager = *static_cast<OutputManager*>(data);
  if (!manager && version >= 2 &&
      std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0)
    manager.reset(static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, 2)));
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener registry_listener{on_global, on_global_remove};

void on_name(void* data, zxdg_output_v1*, const char* name) {
  *static_cast<std::optional<std::string>*>(data) = name;
}

void ignore_position(void*, zxdg_output_v1*, std::int32_t, std::int32_t) {}
void ignore_done(void*, zxdg_output_v1*) {}
void ignore_description(void*, zxdg_output_v1*, const char*) {}

constexpr zxdg_output_v1_listener output_listener{ignore_position, ignore_position, ignore_done,
                                                  on_name, ignore_description};

// An output keeps its name for as long as it exists, so each monitor is asked once and its answer
// kept on the monitor: the registry that asking takes stays with the compositor until the program
// ends (a registry cannot be destroyed), so asking on every call would pile them up there.
struct KnownName {
  std::optional<std::string> name;
};
constexpr const char* known_name_key = "parlevo-output-name";

const KnownName* known_name(GdkMonitor* monitor) {
  return static_cast<const KnownName*>(g_object_get_data(G_OBJECT(monitor), known_name_key));
}

void remember_name(GdkMonitor* monitor, std::optional<std::string> name) {
  auto known = std::make_unique<KnownName>(KnownName{std::move(name)});
  g_object_set_data_full(G_OBJECT(monitor), known_name_key, known.release(),
                         [](gpointer data) { delete static_cast<KnownName*>(data); });
}

// The registry and the outputs' descriptions live on an event queue of their own on GDK's
// connection: waiting for the compositor's answers dispatches only them, and GDK's own objects
// and events are left alone. The descriptions are asked for GDK's own wl_output objects, so each
// name is known to belong to its monitor.
std::vector<std::optional<std::string>> ask_output_names(GdkDisplay* display,
                                                         const std::vector<GdkMonitor*>& monitors) {
  std::vector<std::optional<std::string>> names(monitors.size());
  wl_display* connection = gdk_wayland_display_get_wl_display(display);
  const EventQueue queue(wl_display_create_queue(connection));
  const DisplayWrapper wrapper(wl_proxy_create_wrapper(connection));
  if (!queue || !wrapper)
    return names;
  wl_proxy_set_queue(static_cast<wl_proxy*>(wrapper.get()), queue.get());
  const Registry registry(wl_display_get_registry(static_cast<wl_display*>(wrapper.get())));
  OutputManager manager;
  wl_registry_add_listener(registry.get(), &registry_listener, &manager);
  if (wl_display_roundtrip_queue(connection, queue.get()) < 0 || !manager)
    return names;

  std::vector<XdgOutput> outputs;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    wl_output* output = gdk_wayland_monitor_get_wl_output(monitors[i]);
    if (!output)
      continue;
    outputs.emplace_back(zxdg_output_manager_v1_get_xdg_output(manager.get(), output));
    zxdg_output_v1_add_listener(outputs.back().get(), &output_listener, &names[i]);
  }
  if (wl_display_roundtrip_queue(connection, queue.get()) < 0)
    return std::vector<std::optional<std::string>>(monitors.size());
  return names;
}

}  // namespace

bool is_wayland(GdkDisplay* display) {
  return GDK_IS_WAYLAND_DISPLAY(display);
}

std::vector<std::optional<std::string>> wayland_output_names(
    GdkDisplay* display, const std::vector<GdkMonitor*>& monitors) {
  std::vector<std::optional<std::string>> names(monitors.size());
  if (!is_wayland(display))
    return names;
  std::vector<GdkMonitor*> unknown;
  for (GdkMonitor* monitor : monitors)
    if (!known_name(monitor))
      unknown.push_back(monitor);
  if (!unknown.empty()) {
    const auto found = ask_output_names(display, unknown);
    for (std::size_t i = 0; i < unknown.size(); ++i)
      remember_name(unknown[i], found[i]);
  }
  for (std::size_t i = 0; i < monitors.size(); ++i)
    names[i] = known_name(monitors[i])->name;
  return names;
}

}  // namespace parlevo::platform::gtk
