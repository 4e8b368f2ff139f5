// Outages of real length, with the program's own reconnection schedule and bounds: speakers that
// talk in real time through a proxy on loopback that goes away for 5, 20 and 60 s, hangs for
// 20 s or answers 503 for 15 s. Every sample pair carries its index, so what reaches the proxy
// is counted exactly. The speakers run side by side, so the whole takes as long as the longest.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/stt/stt_session.hpp"
#include "indexed_audio.hpp"
#include "stt_harness.hpp"
#include "support/recorders.hpp"
#include "ws_test_peer.hpp"

namespace parlevo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outage {
  std::string name;
  std::chrono::seconds length;
  std::function<void(WsTestPeer&)> strike;
  std::function<void(WsTestPeer&)> recover;
};

struct OutageResult {
  std::string failure;  // empty when the run went as planned
  AudioTally tally;
  std::uint32_t refused = 0;  // chunks the speaker's channel did not take
  double caught_up_s = 0;     // from the restored connection until the proxy has the live audio
  std::int64_t outage_ms = 0;
  std::int64_t backlog_ms = 0;
};

// Talks for 8 s (the proxy finishing the words of the first 5), then the outage, then until
// the proxy has caught up with the live audio and 2 s more.
OutageResult live_through(const Outage& outage, const boost::asio::any_io_executor& runtime) {
  OutageResult result;
  WsTestPeer peer;
  auto events = std::make_shared<RecordingEventSink>();
  audio::CaptureConfig config;
  config.stt_proxy_url = peer.base_url();
  RunningSession session(runtime, AppHandle(events), std::move(config), audio::interviewer_label, 7,
                         audio::run_stt_session);
  if (!peer.wait_until([](const auto& all) { return !all.empty(); }))
    return {"never connected"};
  RealTimeSpeaker speaker(session);
  const auto started = Clock::now();

  std::this_thread::sleep_until(started + 5s);
  peer.send_text(R"({"type":"transcript","is_final":true,"text":"the first words"})");
  std::this_thread::sleep_until(started + 8s);
  outage.strike(peer);
  std::this_thread::sleep_until(started + 8s + outage.length);
  outage.recover(peer);

  // A stalled proxy whose connection's buffers took all the audio of the stall loses no
  // connection: it reads on where it stopped.
  auto restored = Clock::now();
  if (!events->named("stt-connection-lost").empty()) {
    if (!events->wait_for("stt-connection-restored", 1, 30s))
      return {"never restored"};
    restored = Clock::now();
    const auto told = events->named("stt-connection-restored").at(0).payload;
    result.outage_ms = told["outageMs"].get<std::int64_t>();
    result.backlog_ms = told["backlogMs"].get<std::int64_t>();
  }
  for (;;) {
    const std::uint32_t live = speaker.uttered();
    if (live > 20 && tally(peer.connections(), live - 20).missing_samples == 0)
      break;
    if (Clock::now() - restored > 60s)
      return {"never caught up"};
    std::this_thread::sleep_for(250ms);
  }
  result.caught_up_s = std::chrono::duration<double>(Clock::now() - restored).count();
  std::this_thread::sleep_for(2s);
  const std::uint32_t uttered = speaker.stop();
  result.refused = speaker.refused();
  eventually([&] { return tally(peer.connections(), uttered).missing_samples == 0; }, 10s);
  session.order_stop();
  if (!session.result().ok())
    return {"the session failed"};
  result.tally = tally(peer.connections(), uttered);
  return result;
}

TEST(Outages, OfRealLengthLoseNoAudioAndRepeatOnlyTheUnfinishedWords) {
  auto log = RecordingLog::install();
  boost::asio::thread_pool runtime{2};
  const auto away = [](WsTestPeer& peer) { peer.go_away(); };
  const auto back = [](WsTestPeer& peer) { peer.come_back(); };
  const std::vector<Outage> outages = {
      {"5 s away", 5s, away, back},
      {"20 s away", 20s, away, back},
      {"60 s away", 60s, away, back},
      {"20 s stalled", 20s, [](WsTestPeer& peer) { peer.stall_for(20s); }, [](WsTestPeer&) {}},
      {"15 s of 503", 15s,
       [](WsTestPeer& peer) {
         peer.answer_upgrades(WsTestPeer::Upgrade::refuse_503);
         peer.drop();
       },
       [](WsTestPeer& peer) { peer.answer_upgrades(WsTestPeer::Upgrade::accept); }},
  };
  std::vector<std::future<OutageResult>> runs;
  for (const Outage& outage : outages)
    runs.push_back(std::async(std::launch::async, [&, executor = runtime.get_executor()] {
      return live_through(outage, executor);
    }));

  for (std::size_t i = 0; i < outages.size(); ++i) {
    const OutageResult result = runs[i].get();
    SCOPED_TRACE(outages[i].name);
    ASSERT_EQ(result.failure, "");
    std::cout << fmt::format(
        "{:>13}: lost {} ms, sent twice {} ms, outage {} ms, backlog {} ms, caught up {:.1f} s "
        "after the reconnect\n",
        outages[i].name, result.tally.missing_ms(), result.tally.doubled_ms(), result.outage_ms,
        result.backlog_ms, result.caught_up_s);
    EXPECT_EQ(result.tally.missing_samples, 0u);
    EXPECT_LE(result.tally.doubled_ms(), 30'000);
    EXPECT_TRUE(result.tally.in_order);
    EXPECT_EQ(result.tally.foreign_messages, 0u);
    EXPECT_EQ(result.refused, 0u);
  }
}

}  // namespace
}  // namespace parlevo::testing
