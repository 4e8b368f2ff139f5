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

// Counts capture threads by the copies of their body instead: every copy holds the token, and the
// copy a capture thread runs is made before the thread starts and dropped after everything else
// it held, so more copies than at rest means a thread that has not ended, or not even begun.
class CaptureRunnerTokens {
 public:
  std::shared_ptr<const int> token() const { return token_; }
  long copies() const { return token_.use_count(); }

  // Waits until no more than `at_rest` copies are held; false when `deadline` passed first.
  bool wait_until_back_to(long at_rest, std::chrono::steady_clock::time_point deadline) const {
    while (copies() > at_rest) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The count is read without ordering; what the threads did before letting go of their
    // copies is to be seen from here on.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

 private:
  std::shared_ptr<const int> token_ = std::make_shared<const int>(0);
};

}  // namespace parlevo::testing
