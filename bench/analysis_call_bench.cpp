// Time per analysis call against a TLS backend on loopback: with the connection kept from one
// call to the next, and with a backend that closes it after every answer, so that each call
// pays for a new TCP connection and TLS handshake (which is what every call cost before the
// client kept its connection). Besides the mean per call, each series reports the median call
// (p50_us) and the mean (mean_us) of its own timings, in microseconds.

#include <algorithm>
#include <chrono>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "audio/stt/analysis_call.hpp"
#include "http_test_backend.hpp"
#include "test_pki.hpp"

namespace {

namespace asio = boost::asio;
using parlevo::testing::HttpTestBackend;
using parlevo::testing::TestPki;
using Microseconds = std::chrono::duration<double, std::micro>;

// The median and the mean of the calls' times, as counters of the run.
void report_call_times(benchmark::State& state, std::vector<double> call_us) {
  if (call_us.empty())
    return;
  const auto middle = call_us.begin() + static_cast<std::ptrdiff_t>(call_us.size() / 2);
  std::nth_element(call_us.begin(), middle, call_us.end());
  state.counters["p50_us"] = *middle;
  state.counters["mean_us"] =
      std::accumulate(call_us.begin(), call_us.end(), 0.0) / static_cast<double>(call_us.size());
}

void BM_AnalysisCall(benchmark::State& state, bool backend_keeps_connections) {
  HttpTestBackend backend(
      {.keep_alive = backend_keeps_connections, .tls = &TestPki::get().trusted_localhost()});
  parlevo::audio::AnalysisClient client(
      {backend.base_url("https", "localhost"), "anon-key", "internal-key", 1});
  const nlohmann::json chunk = {{"confidence", 0.9},
                                {"provider", "local"},
                                {"speaker", "interviewer"},
                                {"text", "Tell me about a project you are proud of."},
                                {"timestamp", "2025-03-01T12:00:00.250+00:00"}};
  asio::io_context io;
  std::vector<double> call_us;
  call_us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(io, client.forward(chunk), asio::detached);
    io.run();
    io.restart();
    call_us.push_back(Microseconds(std::chrono::steady_clock::now() - started).count());
  }
  if (static_cast<benchmark::IterationCount>(backend.requests().size()) != state.iterations())
    state.SkipWithError("a call did not reach the backend");
  report_call_times(state, std::move(call_us));
}

BENCHMARK_CAPTURE(BM_AnalysisCall, kept_connection, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AnalysisCall, new_connection_each_call, false)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  TestPki::install();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
