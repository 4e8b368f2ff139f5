// The web view's way of drawing: composited only where a GPU does the compositing.

#include <gtest/gtest.h>

#include "lib/platform/linux/web_rendering.hpp"

namespace parlevo::platform::gtk {
namespace {

// Each case gives an optional requested mode, then two flags. A request of "composited" or
// "direct" wins outright. Any other request, or none, gives composited only when the first flag is
// false and the second is true.
TEST(WebRendering, CompositesOnlyOnAGpuUnlessAskedOtherwise) {
  const struct {
    const char* name;
    RenderingFacts facts;
    WebRendering expected;
  } cases[] = {
      {"a usable GPU", {std::nullopt, false, true}, WebRendering::composited},
      {"no render node (VM, remote desktop)", {std::nullopt, false, false}, WebRendering::direct},
      {"Mesa told to render in software", {std::nullopt, true, true}, WebRendering::direct},
      {"composited asked for without a GPU", {"composited", true, false}, WebRendering::composited},
      {"direct asked for on a GPU", {"direct", false, true}, WebRendering::direct},
      {"an unknown request is ignored", {"fast", false, false}, WebRendering::direct},
      {"an unknown request is ignored on a GPU", {"fast", false, true}, WebRendering::composited},
  };
  // The cases run in one test, so each check carries the case name to show which one failed.
  for (const auto& c : cases) {
    const RenderingChoice choice = choose_web_rendering(c.facts);
    EXPECT_EQ(choice.rendering, c.expected) << c.name;
    // Every choice, whatever its outcome, must come with a reason.
    EXPECT_FALSE(choice.reason.empty()) << c.name;
  }
}

}  // namespace
}  // namespace parlevo::platform::gtk
