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

asio::awaitable<void> run_stt_reader(SttReaderInputs in) {
  // Cancellation is looked at after every wait instead of surfacing as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);

  AnalysisClient analysis(std::move(in.analysis));
  boost::beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    const ProxyRead read = co_await in.connection->read_message(buffer);
    if (read.error || co_await cancelled())
      co_return;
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
        co_return;
    }
  }
}

SttReaderTask SttReaderTask::start(const asio::any_io_executor& executor, SttReaderInputs inputs) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, run_stt_reader(std::move(inputs)),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {
                   // The reader's end is reported to no one.
                 }));
  return SttReaderTask(std::move(signal));
}

void SttReaderTask::cancel() {
  if (signal_)
    std::exchange(signal_, nullptr)->emit(asio::cancellation_type::terminal);
}

}  // namespace parlevo::audio
