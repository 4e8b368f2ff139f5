#include "audio/stt/stt_session.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio/stt/proxy_connection.hpp"
#include "audio/stt/proxy_request.hpp"
#include "audio/stt/stt_reader.hpp"
#include "lib/log_text.hpp"
#include "lib/logging.hpp"

namespace parlevo::audio {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// How streaming over one connection ended: the stop, or the connection's loss and why.
struct StreamEnd {
  std::optional<std::string> lost;  // empty: stopped
};

asio::awaitable<void> wait_forever() {
  asio::steady_timer park(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await park.async_wait(asio::use_awaitable);
}

// Streaming over one connection: every chunk of the channel goes out as one binary message, in
// order, until the stop or until the connection is lost. The chunks queued at a wake-up go out
// together, in one write to the transport. Everything runs on the session's
// strand: the upload, two watchers beside it and the reader's end notice.
//
// The upload waits for audio alone; whatever else must end that wait (the stop, the reader's
// end) cancels it through `wake_`. Each wake-up takes every chunk queued by then.
class Streaming {
 public:
  Streaming(SttSessionInputs& in, const SttSessionTimings& timings,
            std::shared_ptr<ProxyConnection> connection)
      : in_(in), timings_(timings), connection_(std::move(connection)) {
    batch_.reserve(speaker_channel_capacity);
    payloads_.reserve(speaker_channel_capacity);
  }

  asio::awaitable<StreamEnd> run() {
    const auto executor = co_await asio::this_coro::executor;
    reader_ =
        SttReaderTask::start(executor,
                             {in_.app, std::string(in_.speaker),
                              AnalysisTarget{in_.config.supabase_url, in_.config.supabase_anon_key,
                                             in_.config.internal_api_key, in_.interview_id},
                              connection_},
                             [this](boost::system::error_code reason) {
                               reader_end_ = reason;
                               wake(true);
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

  bool stopping() const { return stop_seen_ || in_.stop.poll().has_value(); }

  asio::awaitable<StreamEnd> upload() {
    for (;;) {
      if (stopping())
        co_return co_await close_on_stop();
      if (reader_end_)
        co_return lost(reader_end_->message());

      batch_.clear();
      in_.chunks.drain(batch_);
      if (batch_.empty()) {
        co_await wait_for_audio();
        continue;
      }
      payloads_.clear();
      for (const AudioChunk& chunk : batch_)
        payloads_.push_back(asio::buffer(chunk));
      boost::system::error_code error;
      {
        SendInFlight in_flight(*this);
        error = co_await connection_->send_binaries(payloads_);
      }
      if (error) {
        if (stop_seen_) {  // abandoned on the stop
          logging::info("Stop signal received for {}", in_.speaker);
          co_return StreamEnd{};
        }
        if (stalled_)
          co_return lost(fmt::format(
              "no progress sending audio for {} s",
              std::chrono::duration_cast<std::chrono::seconds>(timings_.send_stall_bound).count()));
        co_return lost(error.message());
      }
    }
  }

  // Until audio is queued, the channel closes or wake() is called. A closed and drained channel
  // switches audio off for good: only wake() then ends the wait.
  asio::awaitable<void> wait_for_audio() {
    waiting_ = Waiting::audio;
    if (!in_.chunks.closed_and_drained()) {
      co_await in_.chunks.async_wait_ready(
          asio::bind_cancellation_slot(wake_.slot(), asio::as_tuple(asio::use_awaitable)));
    } else {
      asio::steady_timer idle(co_await asio::this_coro::executor, Clock::time_point::max());
      co_await idle.async_wait(
          asio::bind_cancellation_slot(wake_.slot(), asio::as_tuple(asio::use_awaitable)));
    }
    waiting_ = Waiting::nothing;
  }

  // Ends the upload's wait for audio; the reader's end also ends the wait for the proxy's
  // answering Close.
  void wake(bool reader_ended) {
    if (waiting_ == Waiting::audio || (reader_ended && waiting_ == Waiting::reader))
      wake_.emit(asio::cancellation_type::terminal);
  }

  // Turns the stop into ending the upload's wait, or, when a send is under way and does not
  // finish soon, into abandoning that send with the connection.
  asio::awaitable<void> watch_stop() {
    co_await in_.stop.wait();
    stop_seen_ = true;
    wake(false);
    if (sending_) {
      asio::steady_timer grace(co_await asio::this_coro::executor, timings_.stop_send_grace);
      co_await grace.async_wait(asio::use_awaitable);
      if (sending_)
        connection_->abandon();
    }
    co_await wait_forever();
  }

  // A send that makes no progress for the bound means the proxy has stopped reading: the
  // connection is dropped, the send fails and the upload reports the loss.
  asio::awaitable<void> watch_sends() {
    asio::steady_timer check(co_await asio::this_coro::executor);
    for (;;) {
      const auto now = Clock::now();
      if (sending_ && now - send_started_ >= timings_.send_stall_bound) {
        stalled_ = true;
        connection_->abandon();
        co_await wait_forever();
      }
      check.expires_at((sending_ ? send_started_ : now) + timings_.send_stall_bound);
      co_await check.async_wait(asio::use_awaitable);
    }
  }

  // The Close frame tells the proxy that the audio has ended; it answers with what it still
  // has (the last final transcript, handled as usual) and its own Close, which ends the
  // reader. That answer is waited for, within the bound; then the connection goes.
  asio::awaitable<StreamEnd> close_on_stop() {
    logging::info("Stop signal received for {}", in_.speaker);
    if (!reader_end_) {
      boost::system::error_code error;
      {
        // A Close that cannot be written is abandoned like a stuck send.
        SendInFlight in_flight(*this);
        error = co_await connection_->write_close();
      }
      if (!error && !reader_end_) {
        asio::steady_timer bound(co_await asio::this_coro::executor, proxy_close_bound);
        waiting_ = Waiting::reader;
        co_await bound.async_wait(
            asio::bind_cancellation_slot(wake_.slot(), asio::as_tuple(asio::use_awaitable)));
        waiting_ = Waiting::nothing;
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

  SttSessionInputs& in_;
  const SttSessionTimings& timings_;
  std::shared_ptr<ProxyConnection> connection_;
  std::optional<SttReaderTask> reader_;
  std::vector<AudioChunk> batch_;
  std::vector<asio::const_buffer> payloads_;  // batch_'s chunks, as the connection takes them
  asio::cancellation_signal wake_;
  std::optional<boost::system::error_code> reader_end_;
  Clock::time_point send_started_;
  enum class Waiting { nothing, audio, reader };
  Waiting waiting_ = Waiting::nothing;
  bool sending_ = false;
  bool stop_seen_ = false;
  bool stalled_ = false;
};

// How reconnecting after a loss ended: with a connection, or without one because of the stop
// or because every attempt failed; `error` then says why the last attempt failed.
struct Reconnected {
  std::shared_ptr<ProxyConnection> connection{};
  bool stopped = false;
  std::string error{};
};

// Connecting again after a loss: each attempt after its pause, each within the connection
// bound, and the stop ends it at once.
asio::awaitable<Reconnected> reconnect(SttSessionInputs& in, const SttSessionTimings& timings,
                                       const ProxyRequest& request) {
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t attempts = timings.reconnect_delays.size();
  std::string error;
  for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
    asio::steady_timer pause(executor, timings.reconnect_delays[attempt]);
    if ((co_await (pause.async_wait(asio::use_awaitable) || in.stop.wait())).index() == 1)
      co_return Reconnected{.stopped = true};
    logging::info("WS reconnecting for {} ({}), attempt {} of {}", in.speaker,
                  logging::printable(in.config.provider), attempt + 1, attempts);
    auto outcome = co_await (connect_to_proxy(request, Clock::now() + proxy_connection_bound) ||
                             in.stop.wait());
    if (outcome.index() == 1)
      co_return Reconnected{.stopped = true};
    ProxyConnectResult result = std::get<0>(std::move(outcome));
    if (result.connection)
      co_return Reconnected{.connection = std::move(result.connection)};
    error = std::move(result.error);
    // The proxy answered and refused: asking again would only be refused again.
    if (result.refused)
      break;
  }
  co_return Reconnected{.error = std::move(error)};
}

nlohmann::json connection_failure(const std::string& text) {
  return nlohmann::json{{"error", text}};
}

void log_connected(const SttSessionInputs& in) {
  logging::info("STT proxy connected (provider: {}, language: {}, rate: {}Hz)",
                logging::printable(in.config.provider), logging::printable(in.config.language),
                upload_sample_rate);
}

// The session itself; takes the timings by value, since the runner that started it need not
// outlive it.
asio::awaitable<Status> run_session(SttSessionInputs in, const SttSessionTimings timings) {
  logging::info("WS connecting for {} ({})", in.speaker, logging::printable(in.config.provider));
  auto request = build_proxy_request(in.config);
  if (!request)
    co_return fail(request.error());

  ProxyConnectResult first =
      co_await connect_to_proxy(*request, Clock::now() + proxy_connection_bound);
  if (!first.connection)
    co_return fail(first.error);
  std::shared_ptr<ProxyConnection> connection = std::move(first.connection);

  for (;;) {
    log_connected(in);
    StreamEnd end = co_await Streaming(in, timings, std::move(connection)).run();
    if (!end.lost)
      co_return Status::success();
    logging::warn("STT proxy connection lost for {}: {}", in.speaker,
                  logging::printable(*end.lost));

    Reconnected reconnected = co_await reconnect(in, timings, *request);
    if (reconnected.connection) {
      connection = std::move(reconnected.connection);
      continue;
    }
    if (!reconnected.stopped) {
      // Every attempt failed. The page learns of it; the session stays until the stop, as it
      // does when the microphone fails, so that stopping works as usual.
      const std::string text =
          fmt::format("Speech-to-text connection lost for {}: {}", in.speaker, reconnected.error);
      logging::error("{}", logging::printable(text));
      std::ignore = in.app.emit("capture-error", connection_failure(text));
      co_await in.stop.wait();
    }
    logging::info("Stop signal received for {}", in.speaker);
    co_return Status::success();
  }
}

}  // namespace

asio::awaitable<Status> SttSessionRunner::operator()(SttSessionInputs inputs) const {
  return run_session(std::move(inputs), timings_);
}

}  // namespace parlevo::audio
