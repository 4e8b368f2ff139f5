/*
 * Runs the read loop of one proxy connection and wraps it in a task handle. Each message is read,
 * judged by interpret_proxy_message, then logged, emitted to the page and, when final, forwarded,
 * in that order. SttReaderTask spawns the loop with a cancellation slot from a Shared block that
 * its completion handler also keeps alive.
 */
#include "audio/stt/stt_reader.hpp"

#include <chrono>
#include <exception>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/stt/proxy_messages.hpp"
#include "lib/logging.hpp"

namespace parlevo::audio {
namespace asio = boost::asio;

namespace {

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::string_view as_text(const boost::beast::flat_buffer& buffer) {
  const auto bytes = buffer.data();
  return {static_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

asio::awaitable<boost::system::error_code> run_stt_reader(SttReaderInputs in) {
  // Cancellation is looked at after every wait instead of surfacing as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);

  AnalysisClient analysis(std::move(in.analysis));
  boost::beast::flat_buffer buffer;
  for (;;) {
    // Each read starts from an empty buffer; otherwise the previous message's bytes would stay in
    // front of the next one.
    buffer.clear();
    const ProxyRead read = co_await in.connection->read_message(buffer);
    // A cancelled reader returns the read's error, which may be none when the read itself
    // succeeded.
    if (read.error || co_await cancelled())
      co_return read.error;
    if (!read.text)
      continue;

    ProxyMessageOutcome outcome =
        interpret_proxy_message(as_text(buffer), in.speaker, std::chrono::system_clock::now());
    if (outcome.log)
      logging::log(outcome.log->level, logging::audio_target, "{}", outcome.log->text);
    if (outcome.event)
      std::ignore = in.app.emit(outcome.event->name, outcome.event->payload);
    // The chunk posted is the event's payload, so an outcome that forwards a transcript is taken
    // to carry an event.
    if (outcome.forward_transcript) {
      if (in.on_final_transcript)
        in.on_final_transcript();
      // Shielded from the reader's cancellation: the page has seen this transcript, so the
      // backend gets it too. The call is bounded by itself.
      co_await asio::co_spawn(
          co_await asio::this_coro::executor, analysis.forward(outcome.event->payload),
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
      if (co_await cancelled())
        co_return boost::asio::error::operation_aborted;
    }
  }
}

SttReaderTask SttReaderTask::start(const asio::any_io_executor& executor, SttReaderInputs inputs,
                                   EndHandler on_end, FinishHandler on_finish) {
  auto shared = std::make_shared<Shared>();
  shared->on_end = std::move(on_end);
  shared->on_finish = std::move(on_finish);
  asio::co_spawn(executor, run_stt_reader(std::move(inputs)),
                 asio::bind_cancellation_slot(
                     shared->signal.slot(),
                     [shared](std::exception_ptr failure, boost::system::error_code reason) {
                       if (shared->on_end)
                         shared->on_end(failure ? asio::error::fault : reason);
                       if (shared->on_finish)
                         shared->on_finish();
                     }));
  return SttReaderTask(std::move(shared));
}

void SttReaderTask::cancel() {
  // A moved-from or already cancelled task has no shared state, so cancelling again does nothing.
  if (!shared_)
    return;
  const auto shared = std::exchange(shared_, nullptr);
  // Clearing the end handler before the signal means the completion, which still holds Shared,
  // runs on_finish but never on_end.
  shared->on_end = nullptr;
  shared->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace parlevo::audio
