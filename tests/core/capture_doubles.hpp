#pragma once
// Doubles for the capture threads (microphone and system audio) and the speech-to-text sessions,
// counting how many of each are alive so that tests can tell when everything a session started
// has ended.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/session/capture_controller.hpp"
#include "support/capture_threads.hpp"

namespace parlevo::testing {

struct CaptureDoubles {
  // Shared with the capture threads: the controller detaches them, so one that starts late may
  // still count itself after the test that started it has ended.
  std::shared_ptr<std::atomic<int>> microphones_alive = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> system_audio_alive = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> sessions_alive{0};
  std::atomic<int> candidate_audio_seen{0};
  // When set, a session ends by itself with this error after `self_end_delay`.
  std::function<std::string(std::string_view speaker)> self_end_error;
  std::chrono::milliseconds self_end_delay{0};
  // A stopped session lingers this long before returning (to overlap with the next session).
  std::function<std::chrono::milliseconds()> linger = [] { return std::chrono::milliseconds(0); };
  // Starts the echo-cancelling stage; when empty, a stage that passes every chunk straight on.
  std::function<Expected<audio::CaptureStageInputs>(
      boost::asio::any_io_executor, const audio::ChunkSender&, const audio::ChunkSender&,
      const audio::SessionActivity&)>
      echo_stage;

  // A capture thread that sends a chunk every 2 ms while its session is active.
  // Every copy of a capture runner holds a token of these.
  CaptureRunnerTokens runners;

  long runner_copies() const { return runners.copies(); }

  static audio::CaptureRunner capture_double(std::shared_ptr<std::atomic<int>> alive,
                                             std::shared_ptr<const int> token) {
    return [alive, token](AppHandle, audio::ChunkSender chunks, audio::SessionActivity activity) {
      ++*alive;
      while (activity.active()) {
        chunks.try_send(audio::AudioChunk(320));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      chunks.reset();
      --*alive;
    };
  }

  audio::CaptureServices services() {
    return {
        capture_double(microphones_alive, runners.token()),
        [this](audio::SttSessionInputs in) -> boost::asio::awaitable<Status> {
          ++sessions_alive;
          struct Alive {
            std::atomic<int>& count;
            ~Alive() { --count; }
          } alive{sessions_alive};
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
          if (in.speaker == audio::candidate_label && in.chunks.try_receive())
            ++candidate_audio_seen;
          if (self_end_error) {
            timer.expires_after(self_end_delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
            const std::string error = self_end_error(in.speaker);
            if (!error.empty())
              co_return fail(error);
            co_return Status{};
          }
          co_await in.stop.wait();
          timer.expires_after(linger());
          co_await timer.async_wait(boost::asio::use_awaitable);
          co_return Status{};
        },
        capture_double(system_audio_alive, runners.token()),
        [this](boost::asio::any_io_executor executor, const audio::ChunkSender& interviewer,
               const audio::ChunkSender& candidate,
               const audio::SessionActivity& activity) -> Expected<audio::CaptureStageInputs> {
          if (!echo_stage)
            return audio::CaptureStageInputs{interviewer, candidate};
          return echo_stage(std::move(executor), interviewer, candidate, activity);
        },
    };
  }

  // Waits until no capture thread or session runs; with `runner_copies_at_rest`, also until
  // every capture thread started has ended, those that had not begun included.
  bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       long runner_copies_at_rest = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (microphones_alive->load() != 0 || system_audio_alive->load() != 0 ||
           sessions_alive.load() != 0 ||
           (runner_copies_at_rest > 0 && runner_copies() > runner_copies_at_rest)) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

}  // namespace parlevo::testing
