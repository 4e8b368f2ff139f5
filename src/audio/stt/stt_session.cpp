#include "audio/stt/stt_session.hpp"

#include <optional>
#include <random>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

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
// the choice is random: each wait starts with a randomly chosen branch.
class ChunkOrStop {
 public:
  ChunkOrStop(ChunkReceiver& chunks, StopReceiver& stop) : chunks_(chunks), stop_(stop) {}

  asio::awaitable<UploadEvent> next() {
    const bool stop_first = coin_(random_);
    if (auto ready = poll(stop_first))
      co_return std::move(*ready);
    if (!chunks_open_) {
      co_await stop_.wait();
      co_return StopOrdered{};
    }

    using namespace asio::experimental::awaitable_operators;
    // The loser is cancelled: an abandoned chunk wait loses no chunk, an abandoned stop wait
    // keeps the stop for the next one. Only when the stop wins may a chunk taken at that very
    // moment be dropped, and after a stop no chunk is sent anyway.
    if (stop_first) {
      auto won = co_await (stop_.wait() || chunks_.receive());
      co_return won.index() == 0 ? UploadEvent(StopOrdered{}) : from_channel(std::get<1>(won));
    }
    auto won = co_await (chunks_.receive() || stop_.wait());
    co_return won.index() == 1 ? UploadEvent(StopOrdered{}) : from_channel(std::get<0>(won));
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

  // A closed and drained channel switches the chunk branch off for good.
  UploadEvent from_channel(std::optional<AudioChunk>& received) {
    if (received)
      return std::move(*received);
    chunks_open_ = false;
    return ChannelEnded{};
  }

  ChunkReceiver& chunks_;
  StopReceiver& stop_;
  bool chunks_open_ = true;
  std::minstd_rand random_{std::random_device{}()};
  std::bernoulli_distribution coin_{0.5};
};

// Sends every chunk as one binary message until the stop, then closes the connection.
asio::awaitable<void> upload(SttSessionInputs& in, ProxyConnection& connection,
                             SttReaderTask& reader) {
  ChunkOrStop wait(in.chunks, in.stop);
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

    logging::info("Stop signal received for {}", in.speaker);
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
  co_await upload(in, **connection, reader);
  co_return Status::success();
}

}  // namespace parlevo::audio
