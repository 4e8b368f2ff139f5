#pragma once
// A capture thread body running on a thread of the test's own, with what it was given, and a
// way to wait for it to return.

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "audio/capture/capture_thread.hpp"

namespace parlevo::audio::testing {

class CaptureRun {
 public:
  CaptureRun(CaptureThread body, AppHandle app, ChunkSender chunks, SessionActivity activity)
      : thread_([body = std::move(body), app, chunks, activity, finished = finished_]() mutable {
          body(std::move(app), std::move(chunks), std::move(activity));
          finished->set_value();
        }) {}

  ~CaptureRun() {
    if (thread_.joinable())
      thread_.join();
  }

  bool finished() const {
    return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // False when the body has not returned in time; the thread is then left to itself (it owns
  // everything it uses) so that the test fails instead of hanging.
  bool wait_finished(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    if (done_.wait_for(timeout) != std::future_status::ready) {
      thread_.detach();
      return false;
    }
    thread_.join();
    return true;
  }

 private:
  std::shared_ptr<std::promise<void>> finished_ = std::make_shared<std::promise<void>>();
  std::future<void> done_ = finished_->get_future();
  std::thread thread_;
};

}  // namespace parlevo::audio::testing
