#include "audio/stt/stt_session.hpp"

#include <chrono>
#include <optional>
#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/stt/proxy_connection.hpp"
#include "audio/stt/proxy_request.hpp"
#include "audio/stt/stt_reader.hpp"
#include "lib/logging.hpp"

namespace parlevo::audio {
namespace asio = boost::asio;

namespace {

struct ChannelEnded {};
struct StopOrdered {};
using UploadEvent = std::variant<AudioChunk, ChannelEnded, StopOrdered>;

// The upload's wait for whichever comes first, the next chunk or the stop. When both are ready
// the choice is random: each wait starts its check with a randomly chosen branch. When neither
// is, the upload waits for audio alone, and watch_stop(), running beside it, abandons that wait
// once the stop comes: one wait per chunk, and no second one to wind down after it.
class ChunkOrStop {
 public:
  ChunkOrStop(ChunkReceiver& chunks, StopReceiver& stop) : chunks_(chunks), stop_(stop) {}

  asio::awaitable<UploadEvent> next() {
    for (;;) {
      if (auto ready = poll(coin_(random_)))
        co_return std::move(*ready);
      // Whatever ends the wait, the next check tells what happened; an abandoned chunk wait
      // loses no chunk.
      waiting_ = true;
      std::optional<UploadEvent> received = co_await wait();
      waiting_ = false;
      if (received)
        co_return std::move(*received);
    }
  }

  // Runs beside the upload until cancelled; never ends by itself.
  asio::awaitable<void> watch_stop() {
    co_await stop_.wait();
    if (waiting_)
      abandon_.emit(asio::cancellation_type::terminal);
    asio::steady_timer park(co_await asio::this_coro::executor,
                            std::chrono::steady_clock::time_point::max());
    co_await park.async_wait(asio::use_awaitable);
  }

 private:
  std::optional<UploadEvent> poll(bool stop_first) {
    if (stop_first && stop_.poll())
      return StopOrdered{};
    if (chunks_open_)
      if (auto chunk = chunks_.try_receive())
        return std::move(*chunk);
    if (stop_.poll())
      return StopOrdered{};
    return std::nullopt;
  }

  // The next chunk, or the channel's end; nullopt when abandoned.
  asio::awaitable<std::optional<UploadEvent>> wait() {
    const auto executor = co_await asio::this_coro::executor;
    if (!chunks_open_) {
      asio::steady_timer idle(executor, std::chrono::steady_clock::time_point::max());
      co_await idle.async_wait(
          asio::bind_cancellation_slot(abandon_.slot(), asio::as_tuple(asio::use_awaitable)));
      co_return std::nullopt;
    }
    auto [abandoned, received] = co_await asio::co_spawn(
        executor, chunks_.receive(),
        asio::bind_cancellation_slot(abandon_.slot(), asio::as_tuple(asio::use_awaitable)));
    if (abandoned)
      co_return std::nullopt;
    if (received)
      co_return std::move(*received);
    // A closed and drained channel switches the chunk branch off for good.
    chunks_open_ = false;
    co_return ChannelEnded{};
  }

  ChunkReceiver& chunks_;
  StopReceiver& stop_;
  bool chunks_open_ = true;
  bool waiting_ = false;
  asio::cancellation_signal abandon_;
  std::minstd_rand random_{std::random_device{}()};
  std::bernoulli_distribution coin_{0.5};
};

// Sends every chunk as one binary message until the stop, then closes the connection.
asio::awaitable<void> upload(ChunkOrStop& wait, std::string_view speaker,
                             ProxyConnection& connection, SttReaderTask& reader) {
  for (;;) {
    UploadEvent event = co_await wait.next();
    if (auto* chunk = std::get_if<AudioChunk>(&event)) {
      // The proxy has gone or the connection broke: the session just ends.
      if (co_await connection.send_binary(asio::buffer(*chunk)))
        co_return;
      continue;
    }
    if (std::holds_alternative<ChannelEnded>(event))
      continue;

    logging::info("Stop signal received for {}", speaker);
    // The reader goes first: a read in flight would hold the closing handshake back until the
    // proxy answered the Close, and nothing it sends from here on is handled anyway.
    reader.cancel();
    std::ignore = co_await connection.close();
    co_return;
  }
}

}  // namespace

asio::awaitable<Status> run_stt_session(SttSessionInputs in) {
  logging::info("WS connecting for {} ({})", in.speaker, in.config.provider);
  auto request = build_proxy_request(in.config);
  if (!request)
    co_return fail(request.error());

  auto connection = co_await connect_to_proxy(
      *request, std::chrono::steady_clock::now() + proxy_connection_bound);
  if (!connection)
    co_return fail(connection.error());
  logging::info("STT proxy connected (provider: {}, language: {}, rate: {}Hz)", in.config.provider,
                in.config.language, upload_sample_rate);

  const auto executor = co_await asio::this_coro::executor;
  SttReaderInputs reader_inputs{in.app, std::string(in.speaker),
                                AnalysisTarget{in.config.supabase_url, in.config.supabase_anon_key,
                                               in.config.internal_api_key, in.interview_id},
                                *connection};
  SttReaderTask reader = SttReaderTask::start(executor, std::move(reader_inputs));
  ChunkOrStop wait(in.chunks, in.stop);
  using namespace asio::experimental::awaitable_operators;
  co_await (upload(wait, in.speaker, **connection, reader) || wait.watch_stop());
  co_return Status::success();
}

}  // namespace parlevo::audio
