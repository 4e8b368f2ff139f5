#pragma once
// Capture session control: starts, stops and reports capture sessions.
//
// Process-wide state is the recording flag (an atomic boolean read by get_capture_status) and
// the stop-signal slot, which holds the stop signal and the activity of the session started
// last. Each session additionally carries its own SessionActivity, so that the stop and the end
// of one session reach that session only:
//  - stop_capture ends the activity of the session it takes out of the slot; the capture
//    threads wait on their own session's activity, so a newer session never keeps an older stream
//    open;
//  - a session task that ends clears the recording flag only while its session is still the one
//    in the slot, so an older session's end never reports a newer one as stopped;
//  - the flag's compare-and-exchange and the slot's swap in start_capture, and the flag's check,
//    the slot's take and the flag's clearing in stop_capture, happen under the slot's lock, so a
//    stop that overlaps a start either refuses ("Not recording") or stops that very session.
// The lock is held for those few steps only: never while notifying, emitting or waiting.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audio/session/audio_drops.hpp"
#include "audio/session/capture_types.hpp"
#include "audio/session/stop_signal.hpp"
#include "lib/app_handle.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

// What one speech-to-text session is given.
struct SttSessionInputs {
  AppHandle app;
  CaptureConfig config;
  ChunkReceiver chunks;
  StopReceiver stop;
  std::string_view speaker;
  std::int64_t interview_id = 0;
  // What this speaker's audio lost before it reached the session; counted afresh when null.
  std::shared_ptr<AudioDrops> drops{};
};

// The body of one of a session's capture threads: it captures while `activity` is active, sends
// what it captures on `chunks` without waiting, and releases `chunks` on every way out. It reports
// its own failures; session control is not told of them.
using CaptureRunner =
    std::function<void(AppHandle app, ChunkSender chunks, SessionActivity activity)>;

// The pieces that session control starts: the microphone's thread (feeding the `interviewer`
// channel), the system audio's thread (feeding the `candidate` channel; without it that channel
// is closed from the start) and the speech-to-text sessions, each of which completes once its
// stop receiver fires or it fails.
//
// The capture threads are handed the sending ends of the speaker channels and nothing else, so a
// processing stage that needs both sources' blocks can be put between them and the channels by
// handing the threads that stage's inputs instead.
struct CaptureServices {
  CaptureRunner microphone;
  std::function<boost::asio::awaitable<Status>(SttSessionInputs inputs)> stt_session;
  CaptureRunner system_audio;
  // Starts the stage that cancels the system audio's echo out of the microphone, sending on to
  // the given speaker channels; without it the microphone is never cleaned. The session's
  // activity tells it when a capture thread moved to another device.
  std::function<Expected<CaptureStageInputs>(
      boost::asio::any_io_executor executor, const ChunkSender& interviewer,
      const ChunkSender& candidate, const SessionActivity& activity)>
      echo_cancellation;
};

class CaptureController {
 public:
  static constexpr std::string_view started_text = "Capture started (mic + system audio)";
  static constexpr std::string_view stopped_text = "Capture stopped";

  CaptureController(boost::asio::any_io_executor runtime, AppHandle app, CaptureServices services,
                    std::string default_proxy_url);

  // Both return without waiting for devices or the network.
  Expected<std::string> start_capture(std::int64_t interview_id, const nlohmann::json& config);
  Expected<std::string> stop_capture();

  bool is_recording() const { return state_->recording.load(); }

  // Stops the running session, if any, and waits until every session task has ended (each has
  // emitted its `capture-stopped` and let go of everything its session held), at most `bound`.
  // For the end of the process: not on the runtime, which runs those tasks. False when the bound
  // passed first.
  bool stop_and_wait(std::chrono::milliseconds bound);

  // The recording flag and the stop-signal slot. Session tasks share them with the controller,
  // so a task that outlives the controller still ends cleanly.
  struct SharedState {
    struct CurrentSession {
      StopSender stop;
      SessionActivity activity;
    };
    std::atomic<bool> recording{false};
    std::mutex slot_mutex;
    std::optional<CurrentSession> slot;
    // Session tasks started and not yet ended, under the slot's lock. A task ends once its
    // coroutine's frame is gone, not when its body returns.
    std::size_t tasks_running = 0;
    std::condition_variable task_ended;
  };

 private:
  // Starts a detached capture thread; false, after reporting it as the source's failure, when
  // the thread cannot be made.
  bool start_capture_thread(const CaptureRunner& runner, std::string_view source,
                            ChunkSender chunks, const SessionActivity& activity);
  // Puts the echo-cancelling stage between the capture threads' ends and the speaker channels
  // when it is to run, and logs when it is not.
  void insert_echo_cancellation(const CaptureConfig& config,
                                const boost::asio::any_io_executor& executor,
                                const SessionActivity& activity, ChunkSender& microphone,
                                ChunkSender& system_audio) const;

  boost::asio::any_io_executor runtime_;
  AppHandle app_;
  CaptureServices services_;
  std::string default_proxy_url_;
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>();
};

}  // namespace parlevo::audio
