#pragma once
// Counts the capture threads that a test's session control starts, so that the test can wait
// until every one has ended. Session control detaches them: one still on its way out when the
// test's runtime goes would release its end of a speaker channel, whose executor belongs to that
// runtime, after the runtime is gone.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "audio/session/capture_types.hpp"
#include "lib/app_handle.hpp"

namespace parlevo::testing {

struct CaptureThreadCount {
  std::atomic<int> alive{0};

  bool wait_until_none(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (alive.load() != 0) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

// `capture` as a capture thread's body that counts itself in `count` while it runs.
template <class Capture>
auto counted(Capture capture, std::shared_ptr<CaptureThreadCount> count) {
  return [capture = std::move(capture), count = std::move(count)](
             AppHandle app, audio::ChunkSender chunks, audio::SessionActivity activity) {
    ++count->alive;
    capture(std::move(app), std::move(chunks), std::move(activity));
    --count->alive;
  };
}

}  // namespace parlevo::testing
