#pragma once
// A capture thread body running on a thread of the test's own, with what it was given, and a
// way to wait for it to return; and the fixture of the tests that run one on the in-memory
// audio library.

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "audio/capture/capture_thread.hpp"
#include "memory_audio_device.hpp"
#include "support/recorders.hpp"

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

// What a capture thread body is run with: the in-memory library it opens, the log and the events
// it writes, and the channel and the session activity it is given.
class CaptureThreadTest : public ::testing::Test {
 protected:
  std::unique_ptr<CaptureRun> run(CaptureThread body) {
    return std::make_unique<CaptureRun>(std::move(body), AppHandle(events),
                                        std::move(channel.sender), activity);
  }

  std::shared_ptr<parlevo::testing::RecordingLog> log = parlevo::testing::RecordingLog::install();
  std::shared_ptr<parlevo::testing::RecordingEventSink> events =
      std::make_shared<parlevo::testing::RecordingEventSink>();
  std::shared_ptr<MemoryAudioDeviceLibrary> library = std::make_shared<MemoryAudioDeviceLibrary>();
  boost::asio::io_context io;
  Channel<AudioChunk> channel = make_channel<AudioChunk>(io.get_executor(), 200);
  SessionActivity activity;
};

}  // namespace parlevo::audio::testing
