#include "audio/stt/stt_reader.hpp"

#include <chrono>
#include <exception>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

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
    buffer.clear();
    const ProxyRead read = co_await in.connection->read_message(buffer);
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
    if (outcome.forward_transcript) {
      co_await analysis.forward(outcome.event->payload);
      if (co_await cancelled())
        co_return boost::asio::error::operation_aborted;
    }
  }
}

SttReaderTask SttReaderTask::start(const asio::any_io_executor& executor, SttReaderInputs inputs,
                                   EndHandler on_end) {
  auto shared = std::make_shared<Shared>();
  shared->on_end = std::move(on_end);
  asio::co_spawn(executor, run_stt_reader(std::move(inputs)),
                 asio::bind_cancellation_slot(
                     shared->signal.slot(),
                     [shared](std::exception_ptr failure, boost::system::error_code reason) {
                       if (!shared->on_end)
                         return;
                       shared->on_end(failure ? asio::error::fault : reason);
                     }));
  return SttReaderTask(std::move(shared));
}

void SttReaderTask::cancel() {
  if (!shared_)
    return;
  const auto shared = std::exchange(shared_, nullptr);
  shared->on_end = nullptr;
  shared->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace parlevo::audio
