#pragma once
// How the web view draws the page. Composited, each layer of the page is drawn apart and the
// layers are put together with OpenGL: on a GPU that is its work and nearly free. Without one
// (a virtual machine, a remote desktop, Xvfb) Mesa's software rasteriser does it on the CPU,
// and every frame then recomposites the whole view and rasterises through it, several times
// the CPU of drawing the page directly, which repaints only what changed.

#include <optional>
#include <string>
#include <string_view>

namespace parlevo::platform::gtk {

enum class WebRendering { composited, direct };

// What the choice is made from, read from the machine by `rendering_facts()`.
struct RenderingFacts {
  // PARLEVO_WEB_RENDERING: "composited" or "direct" to choose by hand (anything else is ignored).
  std::optional<std::string> requested;
  // Mesa asked for software rendering: LIBGL_ALWAYS_SOFTWARE set (not to "0" or "false"), or
  // GALLIUM_DRIVER naming one of its software rasterisers.
  bool software_requested = false;
  // A DRM render node (/dev/dri/renderD*) that this user can open: the GPU that WebKit's
  // web process would render with.
  bool gpu_render_node = false;
};

RenderingFacts rendering_facts();

struct RenderingChoice {
  WebRendering rendering;
  std::string reason;  // for the log
};

RenderingChoice choose_web_rendering(const RenderingFacts& facts);

std::string_view rendering_name(WebRendering rendering);

}  // namespace parlevo::platform::gtk
