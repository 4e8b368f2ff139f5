#include "audio/session/capture_controller.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/log_text.hpp"
#include "lib/logging.hpp"

namespace parlevo::audio {
namespace asio = boost::asio;

namespace {

// Runs one speech-to-text session; an exception that escapes it counts as its error.
asio::awaitable<Status> run_guarded(
    const std::function<asio::awaitable<Status>(SttSessionInputs)>& run, SttSessionInputs inputs) {
  try {
    co_return co_await run(std::move(inputs));
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

struct SessionTaskInputs {
  AppHandle app;
  std::function<asio::awaitable<Status>(SttSessionInputs)> stt_session;
  CaptureConfig config;
  std::int64_t interview_id;
  ChunkReceiver interviewer_chunks;
  ChunkReceiver candidate_chunks;
  StopReceiver interviewer_stop;
  StopReceiver candidate_stop;
  std::shared_ptr<AudioDrops> interviewer_drops;
  std::shared_ptr<AudioDrops> candidate_drops;
  SessionActivity activity;
  std::shared_ptr<CaptureController::SharedState> state;
};

// The capture session task: runs both speakers' sessions side by side on one strand, neither
// cancelled by the other's end, then reports the session's end.
asio::awaitable<void> run_session_task(SessionTaskInputs in) {
  const auto executor = co_await asio::this_coro::executor;
  SttSessionInputs interviewer{in.app,
                               in.config,
                               std::move(in.interviewer_chunks),
                               std::move(in.interviewer_stop),
                               interviewer_label,
                               in.interview_id,
                               std::move(in.interviewer_drops)};
  SttSessionInputs candidate{in.app,
                             in.config,
                             std::move(in.candidate_chunks),
                             std::move(in.candidate_stop),
                             candidate_label,
                             in.interview_id,
                             std::move(in.candidate_drops)};

  auto [order, interviewer_error, interviewer_status, candidate_error, candidate_status] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, run_guarded(in.stt_session, std::move(interviewer)),
                         asio::deferred),
          asio::co_spawn(executor, run_guarded(in.stt_session, std::move(candidate)),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::ignore = order;

  const auto error_text = [](const std::exception_ptr& error, const Status& status) {
    if (error)
      return std::string("session ended abnormally");
    return status.ok() ? std::string() : status.error();
  };
  if (const auto text = error_text(interviewer_error, interviewer_status); !text.empty())
    logging::error("Mic WS error: {}", logging::printable(text));
  if (const auto text = error_text(candidate_error, candidate_status); !text.empty())
    logging::error("SCK WS error: {}", logging::printable(text));

  {
    std::lock_guard lock(in.state->slot_mutex);
    // Only the session that is still the current one may clear the flag: a stopped session has
    // been taken out of the slot, and a newer one may already run.
    if (in.state->slot && in.state->slot->activity.same_session(in.activity))
      in.state->recording.store(false);
  }
  in.activity.end();
  std::ignore = in.app.emit("capture-stopped", nlohmann::json::object());
}

}  // namespace

CaptureController::CaptureController(asio::any_io_executor runtime, AppHandle app,
                                     CaptureServices services, std::string default_proxy_url)
    : runtime_(std::move(runtime)),
      app_(std::move(app)),
      services_(std::move(services)),
      default_proxy_url_(std::move(default_proxy_url)) {}

Expected<std::string> CaptureController::start_capture(std::int64_t interview_id,
                                                       const nlohmann::json& config_value) {
  const auto session_executor = asio::make_strand(runtime_);
  StopSender stop = StopSender::create(session_executor);
  SessionActivity activity;
  std::optional<SharedState::CurrentSession> replaced;
  {
    std::lock_guard lock(state_->slot_mutex);
    bool expected = false;
    if (!state_->recording.compare_exchange_strong(expected, true))
      return fail("Already recording");
    replaced = std::exchange(state_->slot, SharedState::CurrentSession{stop, activity});
  }
  // Releasing the replaced session's sending end closes its stop signal if nothing else holds it.
  replaced.reset();

  CaptureConfig config = CaptureConfig::read(config_value, default_proxy_url_);
  auto interviewer_drops = std::make_shared<AudioDrops>();
  auto candidate_drops = std::make_shared<AudioDrops>();
  auto interviewer = make_channel<AudioChunk>(session_executor, speaker_channel_capacity,
                                              {interviewer_drops, DropPlace::channel_full});
  auto candidate = make_channel<AudioChunk>(session_executor, speaker_channel_capacity,
                                            {candidate_drops, DropPlace::channel_full});

  ChunkSender microphone = std::move(interviewer.sender);
  ChunkSender system_audio_sender = std::move(candidate.sender);
  insert_echo_cancellation(config, session_executor, activity, microphone, system_audio_sender);

  start_capture_thread(services_.microphone, "Mic", std::move(microphone), activity);
  // Without the system audio the candidate channel is closed and empty from here on.
  const bool system_audio = config.system_audio && services_.system_audio &&
                            start_capture_thread(services_.system_audio, "System audio",
                                                 std::move(system_audio_sender), activity);
  system_audio_sender.reset();

  std::ignore = app_.emit("capture-started", {{"mic", true}, {"systemAudio", system_audio}});

  StopReceiver interviewer_stop = stop.subscribe();
  StopReceiver candidate_stop = stop.subscribe();
  stop.reset();

  {
    std::lock_guard lock(state_->slot_mutex);
    ++state_->tasks_running;
  }
  asio::co_spawn(session_executor,
                 run_session_task(SessionTaskInputs{
                     app_, services_.stt_session, std::move(config), interview_id,
                     std::move(interviewer.receiver), std::move(candidate.receiver),
                     std::move(interviewer_stop), std::move(candidate_stop),
                     std::move(interviewer_drops), std::move(candidate_drops), activity, state_}),
                 // Called once the task's frame, and with it everything the session held, is gone:
                 // only then has the task ended for whoever waits on it.
                 [state = state_](const std::exception_ptr&) {
                   {
                     std::lock_guard lock(state->slot_mutex);
                     --state->tasks_running;
                   }
                   state->task_ended.notify_all();
                 });
  return std::string(started_text);
}

void CaptureController::insert_echo_cancellation(const CaptureConfig& config,
                                                 const asio::any_io_executor& executor,
                                                 const SessionActivity& activity,
                                                 ChunkSender& microphone,
                                                 ChunkSender& system_audio) const {
  if (!config.system_audio || !services_.system_audio) {
    logging::info("Echo cancellation: off (no system audio)");
    return;
  }
  if (!config.echo_cancellation) {
    logging::info("Echo cancellation: off (turned off)");
    return;
  }
  if (!services_.echo_cancellation) {
    logging::info("Echo cancellation: off (no canceller)");
    return;
  }
  // A thread, memory or the canceller's library failing here must not end the process (this
  // runs on the runtime): the session runs on without cancelling.
  const auto start_stage = [&]() -> Expected<CaptureStageInputs> {
    try {
      return services_.echo_cancellation(executor, microphone, system_audio, activity);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  };
  Expected<CaptureStageInputs> stage = start_stage();
  if (!stage) {
    logging::info("Echo cancellation: off ({})", stage.error());
    return;
  }
  // The stage holds its own sending ends of the speaker channels; the threads send to it. It
  // logs whether it cancels once it knows whether the system audio runs.
  microphone = std::move(stage->microphone);
  system_audio = std::move(stage->system_audio);
}

bool CaptureController::stop_and_wait(std::chrono::milliseconds bound) {
  std::ignore = stop_capture();
  std::unique_lock lock(state_->slot_mutex);
  return state_->task_ended.wait_for(lock, bound, [this] { return state_->tasks_running == 0; });
}

bool CaptureController::start_capture_thread(const CaptureRunner& runner, std::string_view source,
                                             ChunkSender chunks, const SessionActivity& activity) {
  try {
    std::thread(runner, app_, std::move(chunks), activity).detach();
    return true;
  } catch (const std::system_error& e) {
    // The thread could not be made: report it as the source's failure. The session goes on
    // without that source's audio, as it does when its device cannot be opened.
    logging::error("{} capture error: {}", source, e.what());
    std::ignore = app_.emit("capture-error", {{"error", fmt::format("{}: {}", source, e.what())}});
    return false;
  }
}

Expected<std::string> CaptureController::stop_capture() {
  std::optional<SharedState::CurrentSession> taken;
  {
    std::lock_guard lock(state_->slot_mutex);
    if (!state_->recording.load())
      return fail("Not recording");
    taken = std::exchange(state_->slot, std::nullopt);
    state_->recording.store(false);
  }
  if (taken) {
    taken->activity.end();
    std::ignore = taken->stop.notify();
    taken->stop.reset();
  }
  return std::string(stopped_text);
}

}  // namespace parlevo::audio
