// Work coalesced onto the main loop's idle time: one run for many requests, and none once the
// owner has gone.

#include <glib.h>

#include <gtest/gtest.h>

#include <memory>

#include "lib/platform/linux/main_thread.hpp"

namespace parlevo::platform::gtk {
namespace {

// Runs whatever the default main context has ready, without waiting.
void run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(IdleOnce, ManyRequestsBeforeTheLoopIsIdleRunTheTaskOnce) {
  int runs = 0;
  IdleOnce idle([&runs] { ++runs; });
  idle.schedule();
  idle.schedule();
  idle.schedule();
  EXPECT_EQ(runs, 0);
  run_pending();
  EXPECT_EQ(runs, 1);

  // A request after the run is a new one.
  idle.schedule();
  run_pending();
  EXPECT_EQ(runs, 2);
  run_pending();
  EXPECT_EQ(runs, 2);
}

TEST(IdleOnce, TheTaskMayAskForAnotherRun) {
  int runs = 0;
  std::unique_ptr<IdleOnce> idle;
  idle = std::make_unique<IdleOnce>([&] {
    if (++runs == 1)
      idle->schedule();
  });
  idle->schedule();
  run_pending();
  EXPECT_EQ(runs, 2);
}

TEST(IdleOnce, ARunStillPendingIsCancelledWithItsOwner) {
  int runs = 0;
  {
    IdleOnce idle([&runs] { ++runs; });
    idle.schedule();
  }
  run_pending();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace parlevo::platform::gtk
