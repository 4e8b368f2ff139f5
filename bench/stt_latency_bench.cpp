// Latency of one 320-byte chunk from the microphone's non-blocking send to its arrival at a
// WebSocket server in the same process, through a real speech-to-text session, next to the
// one-way latency of a raw 320-byte write over a loopback TCP socket. Both are measured in the
// same run, chunk by chunk, in alternating rounds, with the same pause between chunks.
//
// Reported counters (microseconds): ws_p50, ws_p99, raw_p50, raw_p99 and the ratios
// p50_ratio = ws_p50 / raw_p50 and p99_ratio = ws_p99 / raw_p99.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "audio/stt/stt_session.hpp"
#include "lib/app_handle.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t chunk_size = 320;
constexpr std::size_t chunk_count = 10'000;
constexpr std::size_t round_size = 500;
constexpr auto pause_between_chunks = std::chrono::microseconds(200);

class NoEvents final : public parlevo::EventSink {
 public:
  void deliver(std::string_view, std::string) override {}
};

// Arrival times written by a receiving thread and read by the sending one.
class Arrivals {
 public:
  explicit Arrivals(std::size_t capacity) : times_(capacity) {}

  void record() {
    const auto index = count_.load(std::memory_order_relaxed);
    times_[index] = Clock::now();
    count_.store(index + 1, std::memory_order_release);
    count_.notify_one();
  }

  // Sleeps until `count` arrivals are in. A spinning sender would keep one of the machine's
  // cores busy and delay the very threads being measured.
  void wait_for(std::size_t count) const {
    for (auto seen = count_.load(std::memory_order_acquire); seen < count;
         seen = count_.load(std::memory_order_acquire))
      count_.wait(seen, std::memory_order_acquire);
  }

  Clock::time_point at(std::size_t index) const { return times_[index]; }

 private:
  std::vector<Clock::time_point> times_;
  std::atomic<std::size_t> count_{0};
};

tcp::acceptor loopback_acceptor(asio::io_context& io) {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// The proxy's stand-in: accepts one WebSocket and records when each message arrives.
class WebSocketSink {
 public:
  WebSocketSink() : acceptor_(loopback_acceptor(io_)), thread_([this] { run(); }) {}
  ~WebSocketSink() { thread_.join(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const Arrivals& arrivals() const { return arrivals_; }

 private:
  void run() {
    websocket::stream<tcp::socket> ws(acceptor_.accept());
    ws.accept();
    boost::beast::flat_buffer buffer;
    boost::system::error_code error;
    while (!error) {
      ws.read(buffer, error);
      if (!error)
        arrivals_.record();
      buffer.clear();
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Arrivals arrivals_{chunk_count};
  std::thread thread_;
};

// The same pattern over a plain socket: one 320-byte write per chunk, read whole.
class RawSocketPair {
 public:
  RawSocketPair() : acceptor_(loopback_acceptor(io_)), client_(io_) {
    client_.connect(acceptor_.local_endpoint());
    client_.set_option(tcp::no_delay(true));
    server_ = std::thread([this] { run(acceptor_.accept()); });
  }
  ~RawSocketPair() {
    client_.close();
    server_.join();
  }

  void write(const std::vector<std::uint8_t>& chunk) { asio::write(client_, asio::buffer(chunk)); }
  const Arrivals& arrivals() const { return arrivals_; }

 private:
  void run(tcp::socket socket) {
    std::vector<std::uint8_t> chunk(chunk_size);
    boost::system::error_code error;
    while (asio::read(socket, asio::buffer(chunk), error) == chunk_size && !error)
      arrivals_.record();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket client_;
  Arrivals arrivals_{chunk_count};
  std::thread server_;
};

double percentile_us(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void BM_ChunkLatency(benchmark::State& state) {
  using namespace parlevo;
  for (auto _ : state) {
    asio::thread_pool runtime(2);
    WebSocketSink proxy;
    RawSocketPair raw;

    // A speech-to-text session as the capture session runs it.
    const auto strand = asio::make_strand(runtime.get_executor());
    auto channel = audio::make_channel<audio::AudioChunk>(strand, audio::speaker_channel_capacity);
    audio::StopSender stop = audio::StopSender::create(strand);
    audio::CaptureConfig config;
    config.stt_proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    std::future<Status> session =
        asio::co_spawn(strand,
                       audio::run_stt_session({AppHandle(std::make_shared<NoEvents>()), config,
                                               std::move(channel.receiver), stop.subscribe(),
                                               audio::interviewer_label, 1}),
                       asio::use_future);

    std::vector<double> ws_latency;
    std::vector<double> raw_latency;
    ws_latency.reserve(chunk_count);
    raw_latency.reserve(chunk_count);
    const std::vector<std::uint8_t> raw_chunk(chunk_size, 0x5a);
    for (std::size_t first = 0; first < chunk_count; first += round_size) {
      for (std::size_t i = first; i < first + round_size; ++i) {
        audio::AudioChunk chunk(chunk_size, 0x5a);
        const auto sent = Clock::now();
        channel.sender.try_send(std::move(chunk));
        proxy.arrivals().wait_for(i + 1);
        ws_latency.push_back(micros(proxy.arrivals().at(i) - sent));
        std::this_thread::sleep_for(pause_between_chunks);
      }
      for (std::size_t i = first; i < first + round_size; ++i) {
        const auto sent = Clock::now();
        raw.write(raw_chunk);
        raw.arrivals().wait_for(i + 1);
        raw_latency.push_back(micros(raw.arrivals().at(i) - sent));
        std::this_thread::sleep_for(pause_between_chunks);
      }
    }

    std::ignore = stop.notify();
    if (!session.get().ok())
      state.SkipWithError("the session failed");

    const double ws_p50 = percentile_us(ws_latency, 0.50);
    const double ws_p99 = percentile_us(ws_latency, 0.99);
    const double raw_p50 = percentile_us(raw_latency, 0.50);
    const double raw_p99 = percentile_us(raw_latency, 0.99);
    state.counters["ws_p50_us"] = ws_p50;
    state.counters["ws_p99_us"] = ws_p99;
    state.counters["raw_p50_us"] = raw_p50;
    state.counters["raw_p99_us"] = raw_p99;
    state.counters["p50_ratio"] = ws_p50 / raw_p50;
    state.counters["p99_ratio"] = ws_p99 / raw_p99;
  }
}
BENCHMARK(BM_ChunkLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
