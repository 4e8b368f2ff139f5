// parlevo-stt-feed: streams a file of 16 kHz mono s16le audio to a speech-to-text proxy at
// the pace of speech and prints every message that comes back, with its time. For trying
// the proxy, and for seeing how far behind the audio its transcripts arrive.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <vector>

#include "common/command_line.hpp"
#include "common/secrets.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using parlevo::dev::CommandLine;

// 16000 samples a second at two bytes each: 32000 bytes per second of audio.
constexpr std::size_t kBytesPerSecond = 16000 * 2;

// Everything main gathers from the command line; Feeder keeps its own copy for the whole
// connection.
struct FeedPlan {
  std::string host;
  std::string port;
  std::string target;
  std::optional<std::string> token;
  std::vector<std::uint8_t> audio;
  std::chrono::milliseconds chunk;
  bool realtime;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Owns the one WebSocket connection. run resolves, connects and does the handshake, then starts
// send_audio as a second coroutine on the same executor and reads messages itself, so one read and
// one write can be in flight on socket_ at once.
class Feeder {
 public:
  explicit Feeder(asio::io_context& context, FeedPlan plan)
      : socket_(context), plan_(std::move(plan)) {}

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    const auto endpoints =
        co_await resolver.async_resolve(plan_.host, plan_.port, asio::use_awaitable);
    co_await beast::get_lowest_layer(socket_).async_connect(endpoints, asio::use_awaitable);
    // The decorator only touches the handshake request, adding an Authorization header when a
    // token was given.
    socket_.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
      if (plan_.token) {
        request.set(beast::http::field::authorization, "Bearer " + *plan_.token);
      }
    }));
    co_await socket_.async_handshake(plan_.host + ":" + plan_.port, plan_.target,
                                     asio::use_awaitable);
    // Times printed by both coroutines count from the end of the handshake, just before the first
    // audio is sent.
    start_ = Clock::now();
    // Detached: send_audio reports its write errors to no one; the read loop below notices when
    // the connection ends.
    asio::co_spawn(executor, send_audio(), asio::detached);
    beast::flat_buffer buffer;
    boost::system::error_code error;
    for (;;) {
      // redirect_error turns the closing of the connection, or any read failure, into a value, so
      // it ends the loop and reaches the summary instead of throwing.
      co_await socket_.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        break;
      }
      std::cout << fmt::format("{:7.2f}s  {}\n", seconds_since(start_),
                               beast::buffers_to_string(buffer.cdata()))
                << std::flush;
      // Empties the buffer so the next message is not printed after this one.
      buffer.consume(buffer.size());
    }
    // The whole file's length, even when sending stopped early.
    const double audio_seconds = static_cast<double>(plan_.audio.size()) / kBytesPerSecond;
    std::cout << fmt::format("{:7.2f}s  connection ended ({}); {:.2f} s of audio sent\n",
                             seconds_since(start_), error.message(), audio_seconds);
  }

 private:
  asio::awaitable<void> send_audio() {
    // For the default 100 ms: 32000 * 100 / 1000 = 3200 bytes; dividing by 2 and multiplying by 2
    // keeps every chunk a whole number of 16-bit samples.
    const std::size_t chunk_bytes = kBytesPerSecond * plan_.chunk.count() / 1000 / 2 * 2;
    asio::steady_timer pace(co_await asio::this_coro::executor);
    // The deadline moves by fixed steps from here, so the time writes take does not add up; after
    // a slow write the deadline has already passed and the next chunk goes out at once.
    auto due = Clock::now();
    boost::system::error_code error;
    std::span<const std::uint8_t> rest(plan_.audio);
    while (!rest.empty()) {
      const auto chunk = rest.first(std::min(rest.size(), chunk_bytes));
      // Set before every write because the final message switches the stream to text frames.
      socket_.binary(true);
      co_await socket_.async_write(asio::buffer(chunk.data(), chunk.size()),
                                   asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        co_return;
      }
      rest = rest.subspan(chunk.size());
      if (plan_.realtime) {
        due += plan_.chunk;
        pace.expires_at(due);
        // Errors from the wait are not checked; the next write overwrites error.
        co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
    }
    std::cout << fmt::format("{:7.2f}s  audio sent; asking for the rest and the close\n",
                             seconds_since(start_))
              << std::flush;
    // Asks the proxy, in a text frame, for the transcripts still pending and then the close that
    // ends the read loop in run.
    socket_.text(true);
    co_await socket_.async_write(asio::buffer(std::string_view(R"({"type":"CloseStream"})")),
                                 asio::redirect_error(asio::use_awaitable, error));
  }

  websocket::stream<beast::tcp_stream> socket_;
  FeedPlan plan_;
  Clock::time_point start_;
};

// An empty path, as when --audio is not given, fails to open and ends in invalid_argument, which
// main reports with the usage.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::invalid_argument("cannot read " + path);
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine cli(
      "parlevo-stt-feed",
      "Streams 16 kHz mono s16le audio (a .raw file, e.g. from `sox in.wav -r 16000 -c 1 -b 16 "
      "-e signed-integer -t raw out.raw`) to a speech-to-text proxy and prints its messages.",
      {
          {"url", "URL", "proxy base address", "ws://127.0.0.1:8765"},
          {"audio", "FILE", "raw audio to send", {}},
          {"provider", "NAME", "provider asked for", "local"},
          {"language", "CODE", "language asked for", "en"},
          {"chunk-ms", "MS", "milliseconds of audio per message", "100"},
          {"pace", "realtime|fast", "send at the pace of speech or as fast as possible",
           "realtime"},
          {"token", "TOKEN", "bearer token", {}},
          {"token-file", "PATH", "file holding the bearer token", {}},
      });
  try {
    const auto options = cli.parse(std::span<const char* const>(argv + 1, argc - 1));
    // No options means the usage text was asked for: print it and exit 0.
    if (!options) {
      std::cout << cli.usage();
      return 0;
    }
    const auto url = boost::urls::parse_uri(options->at("url"));
    if (!url || (url->scheme() != "ws" && url->scheme() != "http")) {
      throw std::invalid_argument("--url must be a ws:// or http:// address");
    }
    // The chunk is at least 10 ms; a non-numeric --chunk-ms makes std::stoi throw
    // invalid_argument, reported with the usage.
    FeedPlan plan{
        .host = url->host(),
        .port = url->has_port() ? std::string(url->port()) : "80",
        .target = fmt::format("/ws?provider={}&language={}&model=default&channels=1&sample_rate="
                              "16000&encoding=linear16",
                              options->at("provider"), options->at("language")),
        .token = parlevo::dev::secret_option(*options, "token"),
        .audio = read_file(options->get("audio").value_or("")),
        .chunk = std::chrono::milliseconds(std::max(10, std::stoi(options->at("chunk-ms")))),
        .realtime = options->at("pace") != "fast",
    };
    asio::io_context context;
    Feeder feeder(context, std::move(plan));
    // Rethrowing in the completion handler makes a failure of run leave context.run(), where the
    // catch blocks below report it.
    asio::co_spawn(context, feeder.run(), [](std::exception_ptr failure) {
      if (failure) {
        std::rethrow_exception(failure);
      }
    });
    // Returns once both coroutines have finished.
    context.run();
    return 0;
  } catch (const std::invalid_argument& error) {
    std::cerr << "parlevo-stt-feed: " << error.what() << "\n\n" << cli.usage();
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "parlevo-stt-feed: " << error.what() << "\n";
    return 1;
  }
}
