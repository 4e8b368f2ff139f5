// Latency of one 320-byte chunk from the microphone's non-blocking send to its arrival at a
// WebSocket server in the same process, through a real speech-to-text session on a one-thread
// runtime (as the program runs it), next to the one-way latency of a raw 320-byte write over a
// loopback TCP socket. A third series hands the chunk through the same channel to a task on the
// same runtime, which writes it on a plain socket: the share of the runtime's hand-off alone.
// The series run in alternating rounds of the same run, chunk by chunk, with the same pause.
//
// The run is made twice: with the threads placed by the kernel, and with every thread of the
// run on one core. On a virtual machine a wake-up that crosses to an idle core can cost several
// times the whole raw write (the hypervisor has to wake the virtual CPU); the raw write wakes
// one thread and the session two, so where the kernel places the second decides much of the
// first run's figures. The one-core run shows the cost of the path itself, and a last run the
// raw write alone with its two threads on different cores.
//
// Counters (microseconds): ws_p50, ws_p99, raw_p50, raw_p99, handoff_p50, handoff_p99;
// p50_ratio and p99_ratio are ws over raw.
//
// The last benchmark sets the session against its floor as the program runs it: the sound
// server's client runs on the runtime's own thread, so the capture hands each chunk to the
// session there, and the one wake-up left on the way is that of the proxy's thread, as for a raw
// write with sender and receiver on different cores. Its chunks are handed over on the runtime
// and timed from there; its p50_ratio and p99_ratio are the session over that raw write, in
// alternating rounds of one run. It runs twice: with the session's threads placed by the kernel,
// which may put the proxy's thread on the runtime's core, where it waits for the runtime to
// finish the write's completion; and with the runtime and the proxy's thread on two different
// cores, as the raw write's two ends are.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
using parlevo::audio::AudioChunk;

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

// A loopback TCP connection whose far end reads 320-byte chunks whole and records each.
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

  void write(const AudioChunk& chunk) { asio::write(client_, asio::buffer(chunk)); }
  const Arrivals& arrivals() const { return arrivals_; }

 private:
  void run(tcp::socket socket) {
    AudioChunk chunk(chunk_size);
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

// The hand-off series' task: every chunk of the channel written on the plain socket.
asio::awaitable<void> write_each(parlevo::audio::ChunkReceiver chunks, RawSocketPair& socket) {
  while (auto chunk = co_await chunks.receive())
    socket.write(*chunk);
}

// Sends chunk `index` with `send` and returns the time until it arrived.
double latency_us(std::size_t index, const std::function<void(AudioChunk)>& send,
                  const Arrivals& arrivals) {
  AudioChunk chunk(chunk_size, 0x5a);
  const auto sent = Clock::now();
  send(std::move(chunk));
  arrivals.wait_for(index + 1);
  const double latency =
      std::chrono::duration<double, std::micro>(arrivals.at(index) - sent).count();
  std::this_thread::sleep_for(pause_between_chunks);
  return latency;
}

// Hands chunk `index` to `send` on `executor`'s thread, as the capture's handler does there, and
// returns the time from that hand-over until it arrived. Waking that thread is not counted: the
// sound server wakes it in the program.
double latency_from_us(std::size_t index, const asio::any_io_executor& executor,
                       const std::function<void(AudioChunk)>& send, const Arrivals& arrivals) {
  std::atomic<Clock::rep> handed_over{0};
  asio::post(executor, [&, chunk = AudioChunk(chunk_size, 0x5a)]() mutable {
    handed_over.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    send(std::move(chunk));
  });
  arrivals.wait_for(index + 1);
  Clock::rep handed;
  while ((handed = handed_over.load(std::memory_order_acquire)) == 0)
    std::this_thread::yield();
  const double latency = std::chrono::duration<double, std::micro>(
                             arrivals.at(index) - Clock::time_point(Clock::duration(handed)))
                             .count();
  std::this_thread::sleep_for(pause_between_chunks);
  return latency;
}

// Keeps the calling thread, and every thread it starts meanwhile, on the `index`-th core of
// those it may use; restores the thread's own set at the end. `pinned()` is false when there is
// no such core.
class PinnedToCore {
 public:
  explicit PinnedToCore(int index) {
    pthread_getaffinity_np(pthread_self(), sizeof allowed_, &allowed_);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed_) && index-- == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
        break;
      }
  }
  ~PinnedToCore() { pthread_setaffinity_np(pthread_self(), sizeof allowed_, &allowed_); }
  PinnedToCore(const PinnedToCore&) = delete;
  PinnedToCore& operator=(const PinnedToCore&) = delete;

  bool pinned() const { return pinned_; }

 private:
  cpu_set_t allowed_;
  bool pinned_ = false;
};

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// A speech-to-text session as the capture session runs it, uploading to a WebSocketSink.
class UploadingSession {
 public:
  explicit UploadingSession(const asio::any_io_executor& strand)
      : chunks_(parlevo::audio::make_channel<AudioChunk>(strand,
                                                         parlevo::audio::speaker_channel_capacity)),
        stop_(parlevo::audio::StopSender::create(strand)) {
    using namespace parlevo;
    audio::CaptureConfig config;
    config.stt_proxy_url = "http://127.0.0.1:" + std::to_string(proxy_.port());
    result_ =
        asio::co_spawn(strand,
                       audio::run_stt_session({AppHandle(std::make_shared<NoEvents>()), config,
                                               std::move(chunks_.receiver), stop_.subscribe(),
                                               audio::interviewer_label, 1}),
                       asio::use_future);
  }

  void send(AudioChunk chunk) const { chunks_.sender.try_send(std::move(chunk)); }
  const Arrivals& arrivals() const { return proxy_.arrivals(); }

  // Stops the session; false when it had failed.
  bool stop() {
    std::ignore = stop_.notify();
    return result_.get().ok();
  }

 private:
  WebSocketSink proxy_;
  parlevo::audio::Channel<AudioChunk> chunks_;
  parlevo::audio::StopSender stop_;
  std::future<parlevo::Status> result_;
};

void BM_ChunkLatency(benchmark::State& state, bool on_one_core) {
  using namespace parlevo;
  for (auto _ : state) {
    std::optional<PinnedToCore> one_core;
    if (on_one_core)
      one_core.emplace(0);
    asio::thread_pool runtime(1);
    const auto strand = asio::make_strand(runtime.get_executor());

    UploadingSession session(strand);

    RawSocketPair raw;
    RawSocketPair handed;
    auto to_task = audio::make_channel<AudioChunk>(strand, audio::speaker_channel_capacity);
    asio::co_spawn(strand, write_each(std::move(to_task.receiver), handed), asio::detached);

    const auto into_session = [&](AudioChunk c) { session.send(std::move(c)); };
    const auto into_task = [&](AudioChunk c) { to_task.sender.try_send(std::move(c)); };
    const auto on_socket = [&](AudioChunk c) { raw.write(c); };

    std::vector<double> ws, direct, handoff;
    for (std::size_t first = 0; first < chunk_count; first += round_size) {
      for (std::size_t i = first; i < first + round_size; ++i)
        ws.push_back(latency_us(i, into_session, session.arrivals()));
      for (std::size_t i = first; i < first + round_size; ++i)
        direct.push_back(latency_us(i, on_socket, raw.arrivals()));
      for (std::size_t i = first; i < first + round_size; ++i)
        handoff.push_back(latency_us(i, into_task, handed.arrivals()));
    }

    to_task.sender.reset();
    if (!session.stop())
      state.SkipWithError("the session failed");

    state.counters["ws_p50_us"] = percentile(ws, 0.50);
    state.counters["ws_p99_us"] = percentile(ws, 0.99);
    state.counters["raw_p50_us"] = percentile(direct, 0.50);
    state.counters["raw_p99_us"] = percentile(direct, 0.99);
    state.counters["handoff_p50_us"] = percentile(handoff, 0.50);
    state.counters["handoff_p99_us"] = percentile(handoff, 0.99);
    state.counters["p50_ratio"] = percentile(ws, 0.50) / percentile(direct, 0.50);
    state.counters["p99_ratio"] = percentile(ws, 0.99) / percentile(direct, 0.99);
  }
}
// The raw write alone with its sender and receiver on two different cores: what one wake-up
// across cores costs on this machine.
void BM_RawWriteAcrossCores(benchmark::State& state) {
  for (auto _ : state) {
    const auto raw = [] {
      PinnedToCore receiver_core(1);
      return std::make_unique<RawSocketPair>();
    }();
    PinnedToCore sender_core(0);
    if (!sender_core.pinned()) {
      state.SkipWithError("needs two cores");
      return;
    }
    const auto on_socket = [&](AudioChunk c) { raw->write(c); };
    std::vector<double> direct;
    for (std::size_t i = 0; i < chunk_count; ++i)
      direct.push_back(latency_us(i, on_socket, raw->arrivals()));
    state.counters["raw_p50_us"] = percentile(direct, 0.50);
    state.counters["raw_p99_us"] = percentile(direct, 0.99);
  }
}

// The session, fed on its runtime's thread, against the raw write across two cores: with its
// threads placed by the kernel, or with the runtime and the proxy's thread on two different cores.
void BM_SessionAgainstCrossCoreWrite(benchmark::State& state, bool across_cores) {
  using namespace parlevo;
  for (auto _ : state) {
    // Threads started while the calling thread is pinned stay on its core.
    const auto pinned_to = [across_cores](int core) {
      return across_cores ? std::optional<PinnedToCore>(std::in_place, core) : std::nullopt;
    };
    const auto runtime = [&] {
      const auto core = pinned_to(0);
      return std::make_unique<asio::thread_pool>(1);
    }();
    const auto strand = asio::make_strand(runtime->get_executor());
    const auto uploading = [&] {
      const auto core = pinned_to(1);
      return std::make_unique<UploadingSession>(strand);
    }();
    UploadingSession& session = *uploading;
    const auto raw = [] {
      PinnedToCore receiver_core(1);
      return std::make_unique<RawSocketPair>();
    }();

    const auto into_session = [&](AudioChunk c) { session.send(std::move(c)); };
    const auto on_socket = [&](AudioChunk c) { raw->write(c); };
    std::vector<double> ws, cross;
    for (std::size_t first = 0; first < chunk_count; first += round_size) {
      for (std::size_t i = first; i < first + round_size; ++i)
        ws.push_back(latency_from_us(i, strand, into_session, session.arrivals()));
      PinnedToCore sender_core(0);
      if (!sender_core.pinned()) {
        state.SkipWithError("needs two cores");
        return;
      }
      for (std::size_t i = first; i < first + round_size; ++i)
        cross.push_back(latency_us(i, on_socket, raw->arrivals()));
    }

    if (!session.stop())
      state.SkipWithError("the session failed");
    state.counters["ws_p50_us"] = percentile(ws, 0.50);
    state.counters["ws_p99_us"] = percentile(ws, 0.99);
    state.counters["cross_p50_us"] = percentile(cross, 0.50);
    state.counters["cross_p99_us"] = percentile(cross, 0.99);
    state.counters["p50_ratio"] = percentile(ws, 0.50) / percentile(cross, 0.50);
    state.counters["p99_ratio"] = percentile(ws, 0.99) / percentile(cross, 0.99);
  }
}

BENCHMARK_CAPTURE(BM_ChunkLatency, kernel_placed, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ChunkLatency, one_core, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RawWriteAcrossCores)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SessionAgainstCrossCoreWrite, kernel_placed, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SessionAgainstCrossCoreWrite, across_cores, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
