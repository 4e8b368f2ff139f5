/*
 * Chooses how the web view draws from three facts read from the environment and /dev/dri: a manual
 * override, a request for Mesa software rendering, and whether a GPU render node opens.
 * rendering_facts gathers them, and choose_web_rendering, which reads nothing itself, applies them
 * in a fixed order of precedence.
 */
#include "lib/platform/linux/web_rendering.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace parlevo::platform::gtk {

namespace {

std::optional<std::string> environment(const char* name) {
  // An empty variable counts as unset, so LIBGL_ALWAYS_SOFTWARE= with no value does not ask for
  // software rendering.
  if (const char* value = std::getenv(name); value && *value)
    return std::string(value);
  return std::nullopt;
}

bool software_rendering_requested() {
  if (auto always = environment("LIBGL_ALWAYS_SOFTWARE");
      always && *always != "0" && *always != "false")
    return true;
  constexpr std::array software_drivers{"llvmpipe", "softpipe", "swrast"};
  const auto driver = environment("GALLIUM_DRIVER");
  // Comparing the optional with a name is false when GALLIUM_DRIVER is unset or empty.
  for (const std::string_view name : software_drivers)
    if (driver == name)
      return true;
  return false;
}

// Opening the node, not only finding it: a render node the user may not use (no render group,
// a container that lists it without granting it) leaves WebKit with software rendering too.
bool gpu_render_node_usable() {
  std::error_code error;
  // When /dev/dri cannot be opened the error code is set and the loop runs no iterations, which
  // reads as no GPU.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (!entry.path().filename().string().starts_with("renderD"))
      continue;
    if (const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC); fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

}  // namespace

RenderingFacts rendering_facts() {
  return {environment("PARLEVO_WEB_RENDERING"), software_rendering_requested(),
          gpu_render_node_usable()};
}

// The manual choice wins over everything, then the software request, then the GPU test; so a
// usable render node with LIBGL_ALWAYS_SOFTWARE=1 still gives direct. Any other
// PARLEVO_WEB_RENDERING value falls through to the later tests.
RenderingChoice choose_web_rendering(const RenderingFacts& facts) {
  if (facts.requested == "composited")
    return {WebRendering::composited, "PARLEVO_WEB_RENDERING asks for it"};
  if (facts.requested == "direct")
    return {WebRendering::direct, "PARLEVO_WEB_RENDERING asks for it"};
  if (facts.software_requested)
    return {WebRendering::direct, "software rendering is asked for"};
  if (!facts.gpu_render_node)
    return {WebRendering::direct, "no GPU to render with"};
  return {WebRendering::composited, "a GPU renders"};
}

std::string_view rendering_name(WebRendering rendering) {
  return rendering == WebRendering::composited ? "composited" : "direct";
}

}  // namespace parlevo::platform::gtk
