#include "audio/stt/stt_session.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio/stt/catch_up_pace.hpp"
#include "audio/stt/proxy_connection.hpp"
#include "audio/stt/proxy_request.hpp"
#include "audio/stt/stt_reader.hpp"
#include "lib/log_text.hpp"
#include "lib/logging.hpp"

namespace parlevo::audio {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The most audio one write takes while catching up: writes stay short, so that the stall bound
// and the stop's grace measure a connection that takes nothing rather than one that is slow.
constexpr std::size_t max_write_bytes = bytes_of(milliseconds(500));
// While the pace holds audio back, it is let go in steps of this much rather than chunk by
// chunk, which would wake the session hundreds of times a second.
constexpr std::size_t pace_step_bytes = bytes_of(milliseconds(100));

asio::awaitable<void> wait_forever() {
  asio::steady_timer park(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await park.async_wait(asio::use_awaitable);
}

long long milliseconds_of(Clock::duration duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

// A wake-up between coroutines of one strand: notify() ends the wait in progress, or the next
// one when nobody waits.
class WakeUp {
 public:
  explicit WakeUp(const asio::any_io_executor& executor) : timer_(executor) {}

  // Until notify() or `until`, whichever comes first.
  asio::awaitable<void> wait(Clock::time_point until = Clock::time_point::max()) {
    if (std::exchange(notified_, false))
      co_return;
    timer_.expires_at(until);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    notified_ = false;
  }

  void notify() {
    notified_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

// The readers of a session's connections that have not finished yet: a reader may still be
// posting a transcript to the backend after its connection has gone, and the session ends only
// after it.
struct RunningReaders {
  explicit RunningReaders(const asio::any_io_executor& executor) : finished(executor) {}
  std::size_t count = 0;
  WakeUp finished;
};

// How streaming over one connection ended: the stop, or the connection's loss and why.
struct StreamEnd {
  std::optional<std::string> lost;  // empty: stopped
};

// What one session holds for its whole life, over all its connections: the backlog, which the
// intake fills from the speaker's channel at every wake-up whatever the connection does, and the
// wake-up of whichever connection uploads from it.
class SessionState {
 public:
  SessionState(SttSessionInputs& in, const SttSessionTimings& timings,
               const asio::any_io_executor& executor)
      : in(in),
        timings(timings),
        backlog(timings.backlog),
        audio_ready(executor),
        readers(std::make_shared<RunningReaders>(executor)),
        drops(in.drops ? in.drops : std::make_shared<AudioDrops>()) {
    taken_.reserve(speaker_channel_capacity);
  }

  // Moves whatever the channel holds into the backlog; never waits.
  void take_channel() {
    taken_.clear();
    in.chunks.drain(taken_);
    const std::uint64_t dropped_before = backlog.dropped_bytes();
    for (AudioChunk& chunk : taken_)
      backlog.append(std::move(chunk));
    drops->add(DropPlace::backlog_full, backlog.dropped_bytes() - dropped_before);
    if (!taken_.empty())
      audio_ready.notify();
  }

  // Runs for the whole session: a stalled, lost or reconnecting connection never lets the
  // channel fill.
  asio::awaitable<void> intake() {
    for (;;) {
      take_channel();
      if (in.chunks.closed_and_drained())
        co_await wait_forever();
      co_await in.chunks.async_wait_ready(asio::use_awaitable);
    }
  }

  SttSessionInputs& in;
  const SttSessionTimings& timings;
  AudioBacklog backlog;
  WakeUp audio_ready;  // also rung by the stop and by a reader's end
  std::shared_ptr<RunningReaders> readers;
  std::shared_ptr<AudioDrops> drops;

 private:
  std::vector<AudioChunk> taken_;
};

// Streaming over one connection: the backlog's audio goes out as binary messages, one per chunk,
// in order, at the catch-up pace, until the stop or until the connection is lost. Everything
// runs on the session's strand: the upload, two watchers beside it and the reader's notices.
class Streaming {
 public:
  Streaming(SessionState& session, std::shared_ptr<ProxyConnection> connection)
      : session_(session),
        in_(session.in),
        timings_(session.timings),
        backlog_(session.backlog),
        connection_(std::move(connection)),
        pace_(Clock::now()) {}

  Streaming(const Streaming&) = delete;
  Streaming& operator=(const Streaming&) = delete;

  asio::awaitable<StreamEnd> run() {
    const auto executor = co_await asio::this_coro::executor;
    send_check_.emplace(executor);
    ++session_.readers->count;
    reader_ = SttReaderTask::start(
        executor,
        {in_.app, std::string(in_.speaker),
         AnalysisTarget{in_.config.supabase_url, in_.config.supabase_anon_key,
                        in_.config.internal_api_key, in_.interview_id},
         connection_, [&backlog = backlog_] { backlog.confirm_sent(); }},
        [this](boost::system::error_code reason) {
          reader_end_ = reason;
          session_.audio_ready.notify();
        },
        [readers = session_.readers] {
          --readers->count;
          readers->finished.notify();
        });
    auto ended = co_await (upload() || watch_stop() || watch_sends());
    co_return std::get<0>(std::move(ended));
  }

 private:
  // Marks a write to the proxy as under way for its lifetime, so that the stop's grace and the
  // stall bound apply to it.
  class SendInFlight {
   public:
    explicit SendInFlight(Streaming& streaming) : streaming_(streaming) {
      streaming_.sending_ = true;
      streaming_.send_started_ = Clock::now();
    }
    ~SendInFlight() { streaming_.sending_ = false; }
    SendInFlight(const SendInFlight&) = delete;
    SendInFlight& operator=(const SendInFlight&) = delete;

   private:
    Streaming& streaming_;
  };

  bool stopping() {
    if (!stop_at_ && in_.stop.poll())
      stop_at_ = Clock::now();
    return stop_at_.has_value();
  }

  asio::awaitable<StreamEnd> upload() {
    for (;;) {
      if (stopping())
        co_return co_await close_on_stop();
      if (send_error_)
        co_return lost(*send_error_);
      if (reader_end_)
        co_return lost(reader_end_->message());
      session_.take_channel();
      co_await send_waiting_audio(Clock::time_point::max());
    }
  }

  // Sends what the pace lets go of the waiting audio, or waits until some may go, more comes,
  // `until` passes or the session is woken. A failed write leaves its error in send_error_.
  asio::awaitable<void> send_waiting_audio(Clock::time_point until) {
    const std::size_t waiting = backlog_.waiting_bytes();
    if (!backlog_.has_waiting()) {
      co_await session_.audio_ready.wait(until);
      co_return;
    }
    const std::size_t step = std::min(waiting, pace_step_bytes);
    const std::size_t allowance = pace_.allowance(Clock::now());
    if (allowance < step && allowance < waiting) {
      co_await session_.audio_ready.wait(std::min(until, pace_.when_allowed(step)));
      co_return;
    }
    backlog_.begin_write(std::min(allowance, max_write_bytes), payloads_);
    std::size_t bytes = 0;
    for (const asio::const_buffer& payload : payloads_)
      bytes += payload.size();
    boost::system::error_code error;
    {
      SendInFlight in_flight(*this);
      error = co_await connection_->send_binaries(payloads_);
    }
    backlog_.end_write();
    pace_.sent(bytes);
    if (error) {
      if (stalled_)
        send_error_ = fmt::format(
            "no progress sending audio for {} s",
            std::chrono::duration_cast<std::chrono::seconds>(timings_.send_stall_bound).count());
      else
        send_error_ = error.message();
    }
  }

  // Wakes the upload on the stop, and the send watcher, which then applies the stop's grace.
  asio::awaitable<void> watch_stop() {
    co_await in_.stop.wait();
    stopping();
    session_.audio_ready.notify();
    send_check_->cancel();
    co_await wait_forever();
  }

  // A send that makes no progress for the stall bound means the proxy has stopped reading: the
  // connection is dropped, the send fails and the upload reports the loss. After the stop, a send
  // gets the stop's grace only.
  asio::awaitable<void> watch_sends() {
    for (;;) {
      const auto now = Clock::now();
      // After the stop, a send may start at any moment and must not outlast the grace by much.
      Clock::time_point check_at =
          now + (stop_at_ ? timings_.stop_send_grace : timings_.send_stall_bound);
      if (sending_) {
        const Clock::time_point bound_end =
            stop_at_ ? std::max(send_started_, *stop_at_) + timings_.stop_send_grace
                     : send_started_ + timings_.send_stall_bound;
        if (now >= bound_end) {
          stalled_ = !stop_at_;
          connection_->abandon();
          co_await wait_forever();
        }
        check_at = bound_end;
      }
      send_check_->expires_at(check_at);
      co_await send_check_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // The audio still waiting goes on for a while, so that the proxy finishes those words. Then
  // the Close frame tells the proxy that the audio has ended; it answers with what it still has
  // (the last final transcript, handled as usual) and its own Close, which ends the reader.
  // That answer is waited for, within the bound; then the connection goes.
  asio::awaitable<StreamEnd> close_on_stop() {
    logging::info("Stop signal received for {}", in_.speaker);
    const Clock::time_point drain_end = *stop_at_ + timings_.stop_drain_bound;
    session_.take_channel();
    while (backlog_.has_waiting() && !reader_end_ && !send_error_ && Clock::now() < drain_end)
      co_await send_waiting_audio(drain_end);
    if (!reader_end_ && !send_error_) {
      boost::system::error_code error;
      {
        // A Close that cannot be written is abandoned like a stuck send.
        SendInFlight in_flight(*this);
        error = co_await connection_->write_close();
      }
      if (!error && !reader_end_) {
        const Clock::time_point answer_end = Clock::now() + proxy_close_bound;
        while (!reader_end_ && Clock::now() < answer_end)
          co_await session_.audio_ready.wait(answer_end);
      }
    }
    drop_connection();
    co_return StreamEnd{};
  }

  StreamEnd lost(std::string reason) {
    drop_connection();
    return StreamEnd{std::move(reason)};
  }

  // Ends the reader, which then reports no end, and drops the connection.
  void drop_connection() {
    reader_->cancel();
    connection_->abandon();
  }

  SessionState& session_;
  SttSessionInputs& in_;
  const SttSessionTimings& timings_;
  AudioBacklog& backlog_;
  std::shared_ptr<ProxyConnection> connection_;
  CatchUpPace pace_;
  std::optional<SttReaderTask> reader_;
  std::optional<asio::steady_timer> send_check_;
  std::vector<asio::const_buffer> payloads_;  // the write's chunks, as the connection takes them
  std::optional<boost::system::error_code> reader_end_;
  std::optional<std::string> send_error_;
  std::optional<Clock::time_point> stop_at_;
  Clock::time_point send_started_;
  bool sending_ = false;
  bool stalled_ = false;
};

// How reconnecting after a loss ended: with a connection, or without one because of the stop
// or because the proxy refused the session for good; `error` then says why.
struct Reconnected {
  std::shared_ptr<ProxyConnection> connection{};
  bool stopped = false;
  std::string error{};
};

nlohmann::json connection_failure(const std::string& text) {
  return nlohmann::json{{"error", text}};
}

void log_connected(const SttSessionInputs& in) {
  logging::info("STT proxy connected (provider: {}, language: {}, rate: {}Hz)",
                logging::printable(in.config.provider), logging::printable(in.config.language),
                upload_sample_rate);
}

// The session over all its connections.
class Session {
 public:
  Session(SttSessionInputs& in, const SttSessionTimings& timings,
          const asio::any_io_executor& executor)
      : state_(in, timings, executor),
        in_(in),
        timings_(timings),
        jitter_(std::random_device{}()) {}

  asio::awaitable<Status> run(const ProxyRequest& request) {
    auto ended = co_await (state_.intake() || connect_and_stream(request));
    Status status = std::get<1>(std::move(ended));
    if (status.ok())
      report_unsent();
    report_drops();
    // A reader may still be posting a transcript to the backend; it ends within the call's
    // own bound.
    while (state_.readers->count > 0)
      co_await state_.readers->finished.wait();
    co_return status;
  }

 private:
  asio::awaitable<Status> connect_and_stream(const ProxyRequest& request) {
    ProxyConnectResult first =
        co_await connect_to_proxy(request, Clock::now() + proxy_connection_bound);
    if (!first.connection)
      co_return fail(first.error);
    std::shared_ptr<ProxyConnection> connection = std::move(first.connection);

    for (;;) {
      log_connected(in_);
      StreamEnd end = co_await Streaming(state_, std::move(connection)).run();
      if (!end.lost)
        co_return Status::success();
      const Clock::time_point lost_at = Clock::now();
      const std::uint64_t dropped_before = state_.drops->total();
      logging::warn("STT proxy connection lost for {}: {}", in_.speaker,
                    logging::printable(*end.lost));
      std::ignore =
          in_.app.emit(connection_lost_event, {{"reason", *end.lost}, {"speaker", in_.speaker}});
      state_.backlog.rewind();

      Reconnected reconnected = co_await reconnect(request);
      if (reconnected.stopped) {
        logging::info("Stop signal received for {}", in_.speaker);
        co_return Status::success();
      }
      if (!reconnected.connection) {
        // The proxy will not take this session. The session stays until the stop, as it does
        // when the microphone fails, so that stopping works as usual.
        co_await in_.stop.wait();
        logging::info("Stop signal received for {}", in_.speaker);
        co_return Status::success();
      }
      connection = std::move(reconnected.connection);
      report_restored(Clock::now() - lost_at, state_.drops->total() - dropped_before);
    }
  }

  // The pause before attempt `attempt` (from 1): the fixed schedule, then the interval with
  // jitter.
  Clock::duration pause_before(std::size_t attempt) {
    if (attempt <= timings_.reconnect_delays.size())
      return timings_.reconnect_delays[attempt - 1];
    std::uniform_int_distribution<long long> offset(-timings_.retry_jitter.count(),
                                                    timings_.retry_jitter.count());
    return std::max(milliseconds(0), timings_.retry_interval + milliseconds(offset(jitter_)));
  }

  // Connecting again after a loss: each attempt after its pause, each within the connection
  // bound, until one succeeds; the stop ends it at once. Once the first attempts have all
  // failed the page is told, and the attempts go on.
  asio::awaitable<Reconnected> reconnect(const ProxyRequest& request) {
    const auto executor = co_await asio::this_coro::executor;
    bool reported = false;
    for (std::size_t attempt = 1;; ++attempt) {
      asio::steady_timer pause(executor, pause_before(attempt));
      if ((co_await (pause.async_wait(asio::use_awaitable) || in_.stop.wait())).index() == 1)
        co_return Reconnected{.stopped = true};
      logging::info("WS reconnecting for {} ({}), attempt {}", in_.speaker,
                    logging::printable(in_.config.provider), attempt);
      auto outcome = co_await (connect_to_proxy(request, Clock::now() + proxy_connection_bound) ||
                               in_.stop.wait());
      if (outcome.index() == 1)
        co_return Reconnected{.stopped = true};
      ProxyConnectResult result = std::get<0>(std::move(outcome));
      if (result.connection)
        co_return Reconnected{.connection = std::move(result.connection)};
      const bool final_refusal = result.refused;
      if (!reported && (final_refusal || attempt == timings_.reconnect_delays.size())) {
        const std::string text =
            fmt::format("Speech-to-text connection lost for {}: {}", in_.speaker, result.error);
        logging::error("{}", logging::printable(text));
        std::ignore = in_.app.emit("capture-error", connection_failure(text));
        reported = true;
      }
      if (final_refusal)
        co_return Reconnected{.error = std::move(result.error)};
    }
  }

  // Audio flows again. What was dropped during the outage is told only when there was some.
  void report_restored(Clock::duration outage, std::uint64_t dropped_bytes) {
    const auto backlog = audio_duration(state_.backlog.waiting_bytes());
    logging::info("STT proxy connection restored for {} after {} ms; {} ms of audio to catch up",
                  in_.speaker, milliseconds_of(outage), backlog.count());
    nlohmann::json restored{{"backlogMs", backlog.count()},
                            {"outageMs", milliseconds_of(outage)},
                            {"speaker", in_.speaker}};
    if (dropped_bytes > 0)
      restored["droppedMs"] = audio_duration(dropped_bytes).count();
    std::ignore = in_.app.emit(connection_restored_event, restored);
  }

  // Once per session, each place where the speaker's audio was dropped.
  void report_drops() {
    for (DropPlace place : drop_places)
      if (const std::uint64_t bytes = state_.drops->bytes(place); bytes > 0)
        logging::warn("{}: {} ms of audio dropped ({})", in_.speaker, audio_duration(bytes).count(),
                      describe(place));
  }

  // Whatever did not reach the proxy before the end: audio still waiting, or in the channel.
  void report_unsent() {
    state_.take_channel();
    const std::size_t unsent = state_.backlog.never_sent_bytes();
    if (unsent > 0)
      logging::warn("{}: {} ms of audio dropped (not sent before the stop)", in_.speaker,
                    audio_duration(unsent).count());
  }

  SessionState state_;
  SttSessionInputs& in_;
  const SttSessionTimings& timings_;
  std::minstd_rand jitter_;
};

// The session itself; takes the timings by value, since the runner that started it need not
// outlive it.
asio::awaitable<Status> run_session(SttSessionInputs in, const SttSessionTimings timings) {
  logging::info("WS connecting for {} ({})", in.speaker, logging::printable(in.config.provider));
  auto request = build_proxy_request(in.config);
  if (!request)
    co_return fail(request.error());
  Session session(in, timings, co_await asio::this_coro::executor);
  co_return co_await session.run(*request);
}

}  // namespace

asio::awaitable<Status> SttSessionRunner::operator()(SttSessionInputs inputs) const {
  return run_session(std::move(inputs), timings_);
}

}  // namespace parlevo::audio
