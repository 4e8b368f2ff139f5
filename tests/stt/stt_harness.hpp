#pragma once
// Running speech-to-text sessions in tests: on a strand of a two-thread runtime, as the capture
// session task runs them, with the test holding the sending ends of the chunk channel and of the
// stop signal.

#include <chrono>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "audio/session/capture_controller.hpp"
#include "audio/stt/stt_session.hpp"
#include "lib/app_handle.hpp"

namespace parlevo::testing {

// Timings short enough for tests: reconnection within a fraction of a second, a stalled send
// noticed after one, a stop that sends waiting audio for one.
inline audio::SttSessionTimings quick_timings() {
  using std::chrono::milliseconds;
  audio::SttSessionTimings timings;
  timings.reconnect_delays = {milliseconds(20), milliseconds(40), milliseconds(80),
                              milliseconds(160), milliseconds(320)};
  timings.retry_interval = milliseconds(150);
  timings.retry_jitter = milliseconds(50);
  timings.send_stall_bound = milliseconds(1000);
  timings.stop_send_grace = milliseconds(200);
  timings.stop_drain_bound = milliseconds(1000);
  return timings;
}

// Polls `condition` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RunningSession {
 public:
  RunningSession(boost::asio::any_io_executor runtime, AppHandle app, audio::CaptureConfig config,
                 std::string_view speaker, std::int64_t interview_id,
                 audio::SttSessionRunner runner = audio::run_stt_session) {
    const auto strand = boost::asio::make_strand(runtime);
    auto channel = audio::make_channel<audio::AudioChunk>(strand, audio::speaker_channel_capacity);
    chunks = std::move(channel.sender);
    stop = audio::StopSender::create(strand);
    audio::SttSessionInputs inputs{std::move(app),   std::move(config), std::move(channel.receiver),
                                   stop.subscribe(), speaker,           interview_id};
    result_ = boost::asio::co_spawn(strand, runner(std::move(inputs)), boost::asio::use_future);
  }

  // A session still running when the test ends is stopped and waited for.
  ~RunningSession() {
    if (result_.valid()) {
      std::ignore = stop.notify();
      result_.wait_for(std::chrono::seconds(15));
    }
  }

  bool ended_within(std::chrono::milliseconds timeout) const {
    return result_.wait_for(timeout) == std::future_status::ready;
  }

  // The session's result; a failure when it has not ended within `timeout`.
  Status result(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    if (!ended_within(timeout))
      return fail("the session did not end");
    return result_.get();
  }

  void send(audio::AudioChunk chunk) const {
    if (!chunks.try_send(std::move(chunk)))
      throw std::logic_error("the chunk channel refused a chunk");
  }
  // Queues them all with one wake-up of the session, as the capture hands over a fragment.
  void send_all(std::vector<audio::AudioChunk> batch) const {
    if (chunks.try_send_all(batch) != batch.size())
      throw std::logic_error("the chunk channel refused a chunk");
  }
  void order_stop() const { std::ignore = stop.notify(); }

  audio::ChunkSender chunks;
  audio::StopSender stop;

 private:
  std::future<Status> result_;
};

}  // namespace parlevo::testing
