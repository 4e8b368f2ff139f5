#pragma once
// The names of a Wayland compositor's outputs ("HDMI-A-1", "screen0"), which GDK 3 reads but
// does not hand out: its monitors' model is the output's model string instead.

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

namespace parlevo::platform::gtk {

// Each monitor's output name, in the order given; nothing for a monitor whose compositor does
// not tell it, and nothing at all on a display that is not Wayland. The compositor is asked once
// for each monitor, which keeps the answer. Main thread.
std::vector<std::optional<std::string>> wayland_output_names(
    GdkDisplay* display, const std::vector<GdkMonitor*>& monitors);

// Whether GDK talks to a Wayland compositor on this display.
bool is_wayland(GdkDisplay* display);

}  // namespace parlevo::platform::gtk
