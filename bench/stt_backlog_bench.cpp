// What a speaker's backlog costs while the proxy is away, and how fast a session catches up.
//
// BM_BacklogMemory: the heap that one minute of waiting audio takes in the backlog (10 ms chunks
// as the capture makes them), counted by the C library's allocator; counters bytes_per_minute
// and overhead (heap over the audio's own bytes).
//
// BM_CatchUpAfterOutage: a real session against a WebSocket proxy stand-in on loopback. The
// proxy goes away; the outage's audio (its length is the argument, in seconds) is uttered into
// the session at once rather than over the outage's length, so the backlog at the reconnect is
// that of an outage of this length; then the proxy comes back and the speaker talks on in real
// time. Counters: catch_up_s, from the restored connection until the proxy has every sample
// uttered up to 200 ms before; backlog_s, the audio waiting at the reconnect; lost_ms.

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>

#include "audio/stt/audio_backlog.hpp"
#include "audio/stt/stt_session.hpp"
#include "indexed_audio.hpp"
#include "stt_harness.hpp"
#include "support/recorders.hpp"
#include "test_pki.hpp"
#include "ws_test_peer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace parlevo;
using namespace parlevo::testing;
using Clock = std::chrono::steady_clock;

std::size_t heap_in_use() {
  return mallinfo2().uordblks;
}

void BM_BacklogMemory(benchmark::State& state) {
  constexpr std::uint32_t chunks_per_minute = 60 * chunks_per_second;
  double heap = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto backlog = std::make_unique<audio::AudioBacklog>(audio::AudioBacklog::Bounds{});
    for (std::uint32_t chunk = 0; chunk < chunks_per_minute; ++chunk)
      backlog->append(indexed_chunk(chunk));
    heap = static_cast<double>(heap_in_use() - before);
    benchmark::DoNotOptimize(backlog->waiting_bytes());
  }
  const double audio_bytes = static_cast<double>(audio::bytes_of(1min));
  state.counters["bytes_per_minute"] = heap;
  state.counters["overhead"] = heap / audio_bytes;
}

void BM_CatchUpAfterOutage(benchmark::State& state) {
  const auto outage = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    auto log = RecordingLog::install();
    auto events = std::make_shared<RecordingEventSink>();
    boost::asio::thread_pool runtime{1};
    WsTestPeer peer;
    audio::CaptureConfig config;
    config.stt_proxy_url = peer.base_url();
    RunningSession session(runtime.get_executor(), AppHandle(events), std::move(config),
                           audio::interviewer_label, 1, audio::run_stt_session);
    if (!peer.wait_until([](const auto& all) { return !all.empty(); })) {
      state.SkipWithError("never connected");
      return;
    }
    peer.go_away();
    if (!events->wait_for("stt-connection-lost")) {
      state.SkipWithError("the loss was never found");
      return;
    }
    // The outage's audio, ten chunks at a time as the capture hands them over.
    std::uint32_t uttered = 0;
    const std::uint32_t outage_chunks =
        static_cast<std::uint32_t>(outage.count()) * chunks_per_second;
    while (uttered < outage_chunks) {
      std::vector<audio::AudioChunk> batch;
      for (int i = 0; i < 10; ++i)
        batch.push_back(indexed_chunk(uttered++));
      session.chunks.try_send_all(batch);
      std::this_thread::sleep_for(1ms);
    }
    peer.come_back();
    if (!events->wait_for("stt-connection-restored", 1, 30s)) {
      state.SkipWithError("never restored");
      return;
    }
    const auto restored = Clock::now();
    const auto told = events->named("stt-connection-restored").at(0).payload;

    // The speaker talks on in real time, its chunks numbered on from the outage's.
    std::atomic<std::uint32_t> live{uttered};
    std::jthread speaker([&](std::stop_token stop) {
      auto next = Clock::now();
      while (!stop.stop_requested()) {
        std::vector<audio::AudioChunk> batch;
        for (int i = 0; i < 10; ++i)
          batch.push_back(indexed_chunk(live.load() + i));
        session.chunks.try_send_all(batch);
        live += 10;
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
    });
    double caught_up = 0;
    for (;;) {
      const std::uint32_t now_live = live.load();
      if (tally(peer.connections(), now_live - 20).missing_samples == 0) {
        caught_up = std::chrono::duration<double>(Clock::now() - restored).count();
        break;
      }
      if (Clock::now() - restored > 5min) {
        state.SkipWithError("never caught up");
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    speaker.request_stop();
    speaker.join();
    session.order_stop();
    std::ignore = session.result();
    state.SetIterationTime(caught_up);
    state.counters["catch_up_s"] = caught_up;
    state.counters["backlog_s"] = told["backlogMs"].get<double>() / 1000;
    state.counters["lost_ms"] = tally(peer.connections(), live.load() - 20).missing_ms();
  }
}

BENCHMARK(BM_BacklogMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CatchUpAfterOutage)
    ->Arg(5)
    ->Arg(20)
    ->Arg(60)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  TestPki::install();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
