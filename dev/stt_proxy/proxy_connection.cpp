#include "proxy_connection.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/console_log.hpp"
#include "common/secrets.hpp"
#include "pcm_samples.hpp"
#include "proxy_server.hpp"
#include "recognizer.hpp"
#include "stream_request.hpp"

namespace parlevo::dev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Completion token that hands failures back as an error code instead of an exception.
auto redirect(boost::system::error_code& error) {
  return asio::redirect_error(asio::use_awaitable, error);
}

using Request = http::request<http::empty_body>;
using WebSocket = websocket::stream<beast::tcp_stream>;

http::response<http::string_body> plain_response(const Request& request, http::status status,
                                                 std::string body) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::server, "parlevo-stt-proxy");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  response.body() = std::move(body) + "\n";
  response.prepare_payload();
  return response;
}

// Why the request may not open a stream, or nullopt when it may.
std::optional<std::string> authorization_problem(const Request& request,
                                                 const std::optional<std::string>& token) {
  if (!token) {
    return std::nullopt;
  }
  const auto given = bearer_token(request[http::field::authorization]);
  if (!given) {
    return "no bearer token";
  }
  if (!secrets_equal(*given, *token)) {
    return "wrong bearer token";
  }
  return std::nullopt;
}

// The proxy's messages. Built outside the coroutines: GCC 12 cannot keep the brace-list
// temporaries of nlohmann::json alive across a co_await.
std::string connected_message() {
  return json{{"type", "connected"}, {"provider", "local"}}.dump();
}

std::string provider_switch_message(const std::string& requested) {
  return json{{"type", "provider_switch"}, {"from", requested}, {"to", "local"}}.dump();
}

std::string error_message(const std::string& text) {
  return json{{"type", "error"}, {"message", text}}.dump();
}

std::string transcript_message(const Hypothesis& hypothesis) {
  json message = {
      {"type", "transcript"},
      {"is_final", hypothesis.is_final},
      {"text", hypothesis.text},
      {"provider", "local"},
  };
  if (hypothesis.is_final) {
    message["confidence"] = hypothesis.confidence;
  }
  return message.dump();
}

// A text message {"type":"CloseStream"} asks for the end of the stream; other text
// messages are ignored.
bool is_close_stream(const std::string& text) {
  const json message = json::parse(text, nullptr, false);
  return message.is_object() && message.value("type", json()) == "CloseStream";
}

// One client's WebSocket after a successful upgrade: decodes its audio and answers.
class StreamSession {
 public:
  StreamSession(WebSocket& socket, std::uint64_t id, const SttProxySettings& settings,
                ConsoleLog& log)
      : socket_(socket), id_(id), settings_(settings), log_(log) {}

  asio::awaitable<void> run(const StreamRequest& request) {
    // A Close frame from the client ends the audio just as a CloseStream message does. The
    // WebSocket layer answers the Close by itself, but only once a write in flight has
    // finished: writing the last utterance from here puts it before that answer.
    socket_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close)
        flush_before_close();
    });
    co_await serve(request);
    socket_.control_callback();
  }

 private:
  asio::awaitable<void> serve(const StreamRequest& request) {
    co_await send(connected_message());
    if (request.provider != "local") {
      co_await send(provider_switch_message(request.provider));
    }
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code error;
      const std::size_t bytes = co_await socket_.async_read(buffer, redirect(error));
      if (error) {
        log_end(error);
        co_return;
      }
      if (socket_.got_binary()) {
        if (!co_await decode(buffer)) {
          co_return;
        }
      } else if (is_close_stream(beast::buffers_to_string(buffer.cdata()))) {
        co_await close_stream();
        co_return;
      }
      buffer.consume(bytes);
    }
  }

  // Decodes one binary message and sends what the recogniser found. False when the
  // connection has ended.
  asio::awaitable<bool> decode(const beast::flat_buffer& buffer) {
    const auto data = buffer.cdata();
    const auto samples = pcm_.append({static_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!recognizer_ && !co_await make_recognizer()) {
      co_return false;
    }
    for (const Hypothesis& hypothesis : recognizer_->feed(samples)) {
      if (hypothesis.is_final) {
        ++finals_;
      }
      if (!co_await send(transcript_message(hypothesis))) {
        co_return false;
      }
    }
    co_return true;
  }

  // The client has no more audio: finish the utterance in progress, send its final
  // transcript, and close, so that nothing the client said is left undecoded.
  asio::awaitable<void> close_stream() {
    if (const auto last = take_last_final()) {
      if (!co_await send(*last)) {
        co_return;
      }
    }
    boost::system::error_code error;
    co_await socket_.async_close(websocket::close_code::normal, redirect(error));
    log_.line(
        fmt::format("connection #{}: stream closed on request after {:.1f} s of audio, {} "
                    "final transcript(s)",
                    id_, recognizer_ ? recognizer_->audio_seconds() : 0.0, finals_));
  }

  // The client's Close has arrived: its last utterance goes out as a final transcript.
  void flush_before_close() {
    auto last = take_last_final();
    if (!last)
      return;
    last_message_ = std::move(*last);
    socket_.text(true);
    socket_.async_write(asio::buffer(last_message_), [](boost::system::error_code, std::size_t) {});
  }

  // Finishes the utterance in progress and counts its final transcript; gives the message that
  // carries it, or nothing when no audio came or nothing was left to finish.
  std::optional<std::string> take_last_final() {
    if (!recognizer_)
      return std::nullopt;
    const auto last = recognizer_->finish();
    if (!last)
      return std::nullopt;
    ++finals_;
    return transcript_message(*last);
  }

  // The decoder is made at the first audio, so that an idle connection costs little.
  asio::awaitable<bool> make_recognizer() {
    const auto started = std::chrono::steady_clock::now();
    std::string failure;
    try {
      recognizer_ = std::make_unique<Recognizer>(settings_.model);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!recognizer_) {
      log_.line(fmt::format("connection #{}: recogniser failed: {}", id_, failure));
      co_await send(error_message("speech recogniser unavailable: " + failure));
      boost::system::error_code ignored;
      co_await socket_.async_close(websocket::close_code::internal_error, redirect(ignored));
      co_return false;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    log_.line(fmt::format("connection #{}: recogniser ready in {:.2f} s", id_, took.count()));
    co_return true;
  }

  asio::awaitable<bool> send(const std::string& text) {
    socket_.text(true);
    boost::system::error_code error;
    co_await socket_.async_write(asio::buffer(text), redirect(error));
    if (error) {
      log_end(error);
    }
    co_return !error;
  }

  void log_end(const boost::system::error_code& error) {
    const double seconds = recognizer_ ? recognizer_->audio_seconds() : 0.0;
    const std::string how = error == websocket::error::closed ? "closed by the client"
                                                              : "ended (" + error.message() + ")";
    log_.line(fmt::format("connection #{}: {} after {:.1f} s of audio, {} final transcript(s)", id_,
                          how, seconds, finals_));
  }

  WebSocket& socket_;
  std::uint64_t id_;
  const SttProxySettings& settings_;
  ConsoleLog& log_;
  PcmSamples pcm_;
  std::unique_ptr<Recognizer> recognizer_;
  std::string last_message_;  // written while the client's Close is being answered
  std::size_t finals_ = 0;
};

}  // namespace

asio::awaitable<void> serve_proxy_connection(asio::ip::tcp::socket socket, std::uint64_t id,
                                             const SttProxySettings& settings, ConsoleLog& log) {
  const std::string peer = [&] {
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    return error ? std::string("?")
                 : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
  }();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  stream.expires_after(kHandshakeTimeout);
  boost::system::error_code error;
  co_await http::async_read(stream, buffer, parser, redirect(error));
  if (error) {
    co_return;
  }
  const Request& request = parser.get();

  auto refuse = [&](http::status status, std::string body,
                    std::string_view reason) -> asio::awaitable<void> {
    log.line(fmt::format("connection #{} from {}: refused with {} ({})", id, peer,
                         static_cast<unsigned>(status), reason));
    auto response = plain_response(request, status, std::move(body));
    if (status == http::status::unauthorized) {
      response.set(http::field::www_authenticate, "Bearer realm=\"parlevo-stt-proxy\"");
    } else if (status == http::status::upgrade_required) {
      response.set(http::field::upgrade, "websocket");
    }
    boost::system::error_code ignored;
    co_await http::async_write(stream, response, redirect(ignored));
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  };

  const auto stream_request = parse_stream_target(request.target());
  if (!stream_request) {
    co_await refuse(http::status::not_found, "not found: the stream is served at /ws",
                    "unknown path");
    co_return;
  }
  if (!websocket::is_upgrade(request)) {
    co_await refuse(http::status::upgrade_required, "/ws needs a WebSocket upgrade",
                    "not an upgrade");
    co_return;
  }
  if (auto problem = authorization_problem(request, settings.token)) {
    co_await refuse(http::status::unauthorized, "unauthorized", *problem);
    co_return;
  }

  WebSocket websocket(std::move(stream));
  websocket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  websocket.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::server, "parlevo-stt-proxy");
  }));
  websocket.read_message_max(kMaxMessageBytes);
  beast::get_lowest_layer(websocket).expires_never();
  co_await websocket.async_accept(request, redirect(error));
  if (error) {
    log.line(
        fmt::format("connection #{} from {}: handshake failed ({})", id, peer, error.message()));
    co_return;
  }
  log.line(fmt::format("connection #{} from {}: opened (provider={}, language={}, model={})", id,
                       peer, printable(stream_request->provider),
                       printable(stream_request->language), printable(stream_request->model)));

  if (auto problem = stream_request->format_problem()) {
    log.line(fmt::format("connection #{}: closed: {}", id, printable(*problem)));
    websocket.text(true);
    boost::system::error_code ignored;
    const std::string message = error_message(*problem);
    co_await websocket.async_write(asio::buffer(message), redirect(ignored));
    co_await websocket.async_close(
        websocket::close_reason(websocket::close_code::unknown_data, "unsupported audio format"),
        redirect(ignored));
    co_return;
  }

  StreamSession session(websocket, id, settings, log);
  co_await session.run(*stream_request);
}

}  // namespace parlevo::dev
