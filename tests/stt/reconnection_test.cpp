// A session across lost connections, against a proxy on loopback that goes away, refuses, stalls
// and comes back, with audio whose every sample pair carries its index, so that what reaches the
// proxy is counted exactly. The reconnection schedule runs at test speed here; the outages of
// real length run in the outage tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/stt/stt_session.hpp"
#include "http_test_backend.hpp"
#include "indexed_audio.hpp"
#include "stt_harness.hpp"
#include "support/recorders.hpp"
#include "ws_test_peer.hpp"

namespace parlevo::testing {
namespace {

using namespace std::chrono_literals;

class Reconnection : public ::testing::Test {
 protected:
  std::unique_ptr<RunningSession> start(const std::string& base,
                                        audio::SttSessionTimings timings = quick_timings(),
                                        const std::string& backend = {}) {
    audio::CaptureConfig config;
    config.stt_proxy_url = base;
    config.supabase_url = backend;
    auto session = std::make_unique<RunningSession>(runtime_.get_executor(), AppHandle(events_),
                                                    std::move(config), audio::interviewer_label, 7,
                                                    audio::SttSessionRunner(timings));
    EXPECT_TRUE(eventually([&] { return connections_made() == 1; }));
    return session;
  }

  // Utters the next `count` chunks faster than real time, ten at a time as the capture hands
  // them over; none may be refused.
  void utter(const RunningSession& session, std::uint32_t count) {
    for (std::uint32_t sent = 0; sent < count; sent += 10) {
      std::vector<audio::AudioChunk> batch;
      for (std::uint32_t i = 0; i < 10 && sent + i < count; ++i)
        batch.push_back(indexed_chunk(uttered_++));
      ASSERT_EQ(session.chunks.try_send_all(batch), batch.size());
      std::this_thread::sleep_for(1ms);
    }
  }

  // Waits until the proxy has every chunk uttered so far.
  bool all_arrived(const WsTestPeer& peer, std::chrono::milliseconds timeout = 10s) const {
    return eventually([&] { return tally(peer.connections(), uttered_).missing_samples == 0; },
                      timeout);
  }

  std::size_t connections_made() const {
    std::size_t made = 0;
    for (const auto& message : log_->messages())
      made += message.starts_with("INFO STT proxy connected");
    return made;
  }

  std::vector<std::string> lines_starting(std::string_view start) const {
    std::vector<std::string> found;
    for (const auto& message : log_->messages())
      if (message.starts_with(start))
        found.push_back(message);
    return found;
  }

  std::shared_ptr<RecordingLog> log_ = RecordingLog::install();
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  boost::asio::thread_pool runtime_{2};
  std::uint32_t uttered_ = 0;
};

// --- No audio lost, whatever the outage --------------------------------------------------------

struct OutageCase {
  std::string name;
  std::function<void(WsTestPeer&)> strike;
  std::function<void(WsTestPeer&)> recover;
};

void PrintTo(const OutageCase& c, std::ostream* os) {
  *os << c.name;
}

class ReconnectionOutage : public Reconnection, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(ReconnectionOutage, LosesNoAudioRepeatsOnlyTheUnfinishedWordsAndTellsThePage) {
  WsTestPeer peer;
  auto session = start(peer.base_url());
  utter(*session, 100);
  ASSERT_TRUE(all_arrived(peer));

  const auto struck = std::chrono::steady_clock::now();
  GetParam().strike(peer);
  ASSERT_TRUE(events_->wait_for("stt-connection-lost"));
  utter(*session, 300);
  std::this_thread::sleep_until(struck + 1500ms);
  GetParam().recover(peer);
  utter(*session, 100);
  ASSERT_TRUE(events_->wait_for("stt-connection-restored", 1, 10s));
  utter(*session, 100);
  ASSERT_TRUE(all_arrived(peer, 20s));
  session->order_stop();
  ASSERT_TRUE(session->result().ok());

  const AudioTally counted = tally(peer.connections(), uttered_);
  EXPECT_EQ(counted.missing_samples, 0u);
  EXPECT_LE(counted.doubled_ms(), 30'000);
  EXPECT_TRUE(counted.in_order);
  EXPECT_EQ(counted.foreign_messages, 0u);

  std::vector<RecordedEvent> told;
  for (const RecordedEvent& event : events_->events())
    if (event.name != "capture-error")
      told.push_back(event);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].name, "stt-connection-lost");
  EXPECT_EQ(told[0].payload["speaker"], "interviewer");
  EXPECT_TRUE(told[0].payload["reason"].is_string());
  EXPECT_EQ(told[0].payload.size(), 2u) << told[0].payload_text;
  EXPECT_EQ(told[1].name, "stt-connection-restored");
  EXPECT_EQ(told[1].payload["speaker"], "interviewer");
  EXPECT_GE(told[1].payload["outageMs"].get<std::int64_t>(), 500);
  EXPECT_GE(told[1].payload["backlogMs"].get<std::int64_t>(), 3000);
  EXPECT_EQ(told[1].payload.size(), 3u) << told[1].payload_text;
  // The first five attempts failed within the outage.
  EXPECT_EQ(events_->named("capture-error").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ReconnectionOutage,
    ::testing::Values(OutageCase{"PortRefusing", [](WsTestPeer& peer) { peer.go_away(); },
                                 [](WsTestPeer& peer) { peer.come_back(); }},
                      OutageCase{"Answering503",
                                 [](WsTestPeer& peer) {
                                   peer.answer_upgrades(WsTestPeer::Upgrade::refuse_503);
                                   peer.drop();
                                 },
                                 [](WsTestPeer& peer) {
                                   peer.answer_upgrades(WsTestPeer::Upgrade::accept);
                                 }}),
    [](const auto& info) { return info.param.name; });

// --- What goes again ----------------------------------------------------------------------------

struct ReplayCase {
  std::string name;
  std::chrono::milliseconds replay_bound;
  std::uint32_t final_after;  // chunks delivered before the proxy's final transcript; 0: none
  std::uint32_t first_chunk_resent;  // on the new connection
};

void PrintTo(const ReplayCase& c, std::ostream* os) {
  *os << c.name;
}

class ReconnectionReplay : public Reconnection, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(ReconnectionReplay, StartsAfterTheLastFinalTranscriptWithinTheWindow) {
  WsTestPeer peer;
  audio::SttSessionTimings timings = quick_timings();
  timings.backlog.replay = GetParam().replay_bound;
  auto session = start(peer.base_url(), timings);
  if (GetParam().final_after > 0) {
    utter(*session, GetParam().final_after);
    ASSERT_TRUE(all_arrived(peer));
    peer.send_text(R"({"type":"transcript","is_final":true,"text":"finished words"})");
    ASSERT_TRUE(events_->wait_for("transcript"));
  }
  utter(*session, 100 - GetParam().final_after);
  ASSERT_TRUE(all_arrived(peer));
  peer.drop();
  ASSERT_TRUE(peer.wait_for_data(1, 1));
  session->order_stop();
  ASSERT_TRUE(session->result().ok());

  const auto resent = peer.connection(1).data_messages();
  EXPECT_EQ(first_index(resent.at(0).payload), GetParam().first_chunk_resent * pairs_per_chunk);
  const AudioTally counted = tally(peer.connections(), uttered_);
  EXPECT_EQ(counted.missing_samples, 0u);
  EXPECT_EQ(counted.doubled_samples, (100 - GetParam().first_chunk_resent) * pairs_per_chunk * 2);
  EXPECT_TRUE(counted.in_order);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconnectionReplay,
                         ::testing::Values(ReplayCase{"NoFinalTranscript", 30s, 0, 0},
                                           ReplayCase{"AfterAFinalTranscript", 30s, 60, 60},
                                           ReplayCase{"WindowOf300ms", 300ms, 0, 70}),
                         [](const auto& info) { return info.param.name; });

// --- The backlog's bound -------------------------------------------------------------------------

TEST_F(Reconnection, TheBacklogsBoundDropsTheOldestAudioAndCountsIt) {
  WsTestPeer peer;
  audio::SttSessionTimings timings = quick_timings();
  timings.backlog.waiting = 1s;
  auto session = start(peer.base_url(), timings);
  utter(*session, 10);
  ASSERT_TRUE(all_arrived(peer));
  peer.go_away();
  ASSERT_TRUE(events_->wait_for("stt-connection-lost"));
  utter(*session, 300);
  peer.come_back();
  ASSERT_TRUE(events_->wait_for("stt-connection-restored"));
  // The newest second of the outage arrives, before anything said after it.
  ASSERT_TRUE(eventually([&] {
    return tally(peer.connections(), uttered_).missing_samples == 200u * pairs_per_chunk * 2;
  }));
  session->order_stop();
  ASSERT_TRUE(session->result().ok());

  const AudioTally counted = tally(peer.connections(), uttered_);
  EXPECT_TRUE(counted.in_order);
  EXPECT_EQ(first_index(peer.connection(1).data_messages().at(0).payload), 210 * pairs_per_chunk);
  EXPECT_EQ(
      lines_starting("WARN interviewer: "),
      (std::vector<std::string>{"WARN interviewer: 2000 ms of audio dropped (backlog full)"}));
}

// --- The stop ------------------------------------------------------------------------------------

TEST_F(Reconnection, TheStopDuringAnOutageIsPromptAndSaysWhatWasNeverSent) {
  WsTestPeer peer;
  auto session = start(peer.base_url());
  utter(*session, 10);
  ASSERT_TRUE(all_arrived(peer));
  peer.go_away();
  ASSERT_TRUE(events_->wait_for("stt-connection-lost"));
  utter(*session, 250);
  std::this_thread::sleep_for(100ms);

  const auto stopped = std::chrono::steady_clock::now();
  session->order_stop();
  ASSERT_TRUE(session->result(2s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 500ms);
  EXPECT_TRUE(
      log_->contains("WARN interviewer: 2500 ms of audio dropped (not sent before the stop)"));
}

TEST_F(Reconnection, TheStopDuringCatchUpSendsOnForABoundedTimeThenCloses) {
  WsTestPeer peer;
  auto session = start(peer.base_url());  // the stop sends on for one second
  utter(*session, 10);
  ASSERT_TRUE(all_arrived(peer));
  peer.go_away();
  ASSERT_TRUE(events_->wait_for("stt-connection-lost"));
  utter(*session, 6000);  // a minute: some fifteen seconds to catch up
  peer.come_back();
  ASSERT_TRUE(events_->wait_for("stt-connection-restored"));
  std::this_thread::sleep_for(200ms);

  const std::uint64_t missing_at_stop = tally(peer.connections(), uttered_).missing_samples;
  const auto stopped = std::chrono::steady_clock::now();
  session->order_stop();
  ASSERT_TRUE(session->result(5s).ok());
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2s);
  ASSERT_TRUE(peer.wait_for_end(1));

  const WsPeerConnection caught_up = peer.connection(1);
  EXPECT_EQ(caught_up.messages.back().opcode, ws_close);
  EXPECT_EQ(caught_up.bytes_after_close, 0u);
  const AudioTally counted = tally(peer.connections(), uttered_);
  EXPECT_TRUE(counted.in_order);
  // Audio went on after the stop, at the catch-up pace: some four seconds of it in the second.
  EXPECT_LT(counted.missing_samples + 3 * 16000, missing_at_stop);
  // What never went is said, to the millisecond.
  const std::string said =
      fmt::format("WARN interviewer: {} ms of audio dropped (not sent before the stop)",
                  counted.missing_samples / 16);
  EXPECT_TRUE(log_->contains(said)) << said;
}

// --- Transcripts reach the backend ------------------------------------------------------------

class ReconnectionBackend : public Reconnection,
                            public ::testing::WithParamInterface<std::string> {};

// The page has seen the transcript, so the backend gets it, even when the call outlasts the
// connection or the session: a backend that takes five seconds is waited for.
TEST_P(ReconnectionBackend, ACallInFlightFinishes) {
  HttpTestBackend backend({.delay = 5s});
  WsTestPeer peer;
  auto session = start(peer.base_url(), quick_timings(), backend.base_url());
  peer.send_text(R"({"type":"transcript","is_final":true,"text":"last words"})");
  ASSERT_TRUE(backend.wait_for_requests(1));

  if (GetParam() == "Stop") {
    session->order_stop();
    EXPECT_FALSE(session->ended_within(3s));
  } else {
    // A proxy that hangs while the speaker talks: the connection is dropped on the stall bound,
    // well before the backend answers, and made again once the proxy answers.
    // The speaker talks faster than real time until the loss is found, which must be while the
    // proxy still hangs: how much audio the sockets' buffers take first is the kernel's choice.
    const auto stall_ends = std::chrono::steady_clock::now() + 3s;
    peer.stall_for(3s);
    while (events_->named("stt-connection-lost").empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), stall_ends) << "the loss was never found";
      utter(*session, 100);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(backend.requests().at(0).answered_at, std::chrono::steady_clock::time_point{});
    ASSERT_TRUE(eventually([&] { return connections_made() == 2; }));
  }
  ASSERT_TRUE(backend.wait_for_outcome(0, 8s));
  const BackendRequest call = backend.requests().at(0);
  EXPECT_FALSE(call.client_went_away);
  EXPECT_GE(call.answered_at - call.received_at, 5s);
  session->order_stop();
  ASSERT_TRUE(session->result(5s).ok());
}

INSTANTIATE_TEST_SUITE_P(When, ReconnectionBackend, ::testing::Values("Stop", "Reconnect"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace parlevo::testing
