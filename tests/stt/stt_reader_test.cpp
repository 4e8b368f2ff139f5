// The proxy's messages through a real connection, and the forwarding of final transcripts to an
// analysis backend on loopback.

#include <chrono>

#include <gtest/gtest.h>

#include "audio/stt/analysis_call.hpp"
#include "audio/stt/proxy_connection.hpp"
#include "http_test_backend.hpp"
#include "stt_harness.hpp"
#include "support/recorders.hpp"
#include "ws_test_peer.hpp"

namespace parlevo::testing {
namespace {

using namespace std::chrono_literals;
using audio::CaptureConfig;

std::string final_transcript(std::string_view text) {
  return R"({"type":"transcript","is_final":true,"text":")" + std::string(text) +
         R"(","confidence":0.98,"provider":"deepgram"})";
}

class SttReaderTest : public ::testing::Test {
 protected:
  // Starts a session against the peer and waits until it is connected.
  std::unique_ptr<RunningSession> connect(CaptureConfig config, std::int64_t interview_id = 7) {
    // Whatever proxy address the caller's config held is replaced, so every session in this
    // fixture talks to the fixture's one peer.
    config.stt_proxy_url = peer_.base_url();
    auto session =
        std::make_unique<RunningSession>(runtime_.get_executor(), AppHandle(events_),
                                         std::move(config), audio::interviewer_label, interview_id);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void. Waiting for the connected log line, and not only for the peer's accepted socket, means
    // the session is reading by the time the test makes the peer send anything.
    EXPECT_TRUE(peer_.wait_until([](const auto& all) { return !all.empty(); }));
    EXPECT_TRUE(eventually([&] {
      return log_->contains(
          "INFO STT proxy connected (provider: deepgram, language: en, rate: 16000Hz)");
    }));
    return session;
  }

  // Only the analysis backend is addressed here; the proxy address is filled in by connect(). The
  // TLS tests pass "https" and "localhost" because the trusted test certificate names localhost
  // and not 127.0.0.1.
  static CaptureConfig forwarding_to(const HttpTestBackend& backend, std::string scheme = "http",
                                     std::string host = "127.0.0.1") {
    CaptureConfig config;
    config.supabase_url = backend.base_url(scheme, host);
    config.supabase_anon_key = "anon-key";
    config.internal_api_key = "internal-key";
    return config;
  }

  // Lines are matched by their level prefix, so warnings and info lines never count as errors.
  std::vector<std::string> error_lines() const {
    std::vector<std::string> errors;
    for (const auto& message : log_->messages())
      if (message.starts_with("ERROR"))
        errors.push_back(message);
    return errors;
  }

  // Installed when the fixture is built, before any session starts, so every line a session writes
  // is recorded.
  std::shared_ptr<RecordingLog> log_ = RecordingLog::install();
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  WsTestPeer peer_;
  // Two threads, so the session's strand and the connection's I/O can progress while the test
  // thread blocks in its waits.
  boost::asio::thread_pool runtime_{2};
};

// Waiting for the second capture-error is enough to know every earlier message was handled, since
// the session handles messages in the order the peer sent them.
TEST_F(SttReaderTest, MessagesBecomeEventsAndLogLinesInTheirOrder) {
  auto session = connect({});
  peer_.send_text("this is not JSON");
  peer_.send_text(R"({"type":"connected","provider":"deepgram"})");
  peer_.send_text(R"({"type":"transcript","is_final":false,"text":"Hel"})");
  peer_.send_text(R"({"Type":"transcript","is_final":true,"text":"nope"})");
  peer_.send_text(R"({"type":"Transcript","is_final":true,"text":"nope"})");
  peer_.send_text(final_transcript("Hello"));
  peer_.send_text(R"({"type":"provider_switch","from":"deepgram"})");
  peer_.send_text(R"({"type":"error"})");
  peer_.send_text(R"({"type":"error","message":"last"})");
  ASSERT_TRUE(events_->wait_for("capture-error", 2));

  // Of the nine messages only four make events: the text that is not JSON, the connected notice,
  // the interim transcript and the two messages whose key or value differs only in letter case
  // produce none.
  const auto events = events_->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "transcript");
  EXPECT_EQ(events[0].payload["text"], "Hello");
  EXPECT_EQ(events[0].payload["speaker"], "interviewer");
  EXPECT_EQ(events[0].payload["provider"], "deepgram");
  EXPECT_EQ(events[1].name, "provider-switch");
  // The payload is written out again from the parsed message and not passed on verbatim: "from"
  // now comes before "type", unlike in the text the peer sent.
  EXPECT_EQ(events[1].payload_text, R"({"from":"deepgram","type":"provider_switch"})");
  EXPECT_EQ(events[2].name, "capture-error");
  EXPECT_EQ(events[2].payload_text, R"({"type":"error"})");
  EXPECT_EQ(events[3].payload_text, R"({"message":"last","type":"error"})");

  // The first two recorded lines are the session's own connecting and connected lines. The rest
  // shows that a switch without a target logs "?" and an error without a message logs "unknown".
  const auto lines = log_->messages();
  const std::vector<std::string> relayed(lines.begin() + 2, lines.end());
  EXPECT_EQ(relayed, (std::vector<std::string>{
                         "INFO STT proxy confirmed connection: provider=deepgram",
                         "WARN STT provider failover: deepgram \u2192 ?",
                         "ERROR STT proxy error: unknown",
                         "ERROR STT proxy error: last",
                     }));

  // A proxy error leaves the connection open.
  session->send(audio::AudioChunk(320));
  // The chunk reaching the peer proves that both error messages left the connection open.
  EXPECT_TRUE(peer_.wait_for_data(1));
}

// A proxy that closes mid-session is a lost connection to come back to, not an error: the page
// hears of the loss, and of nothing else.
TEST_F(SttReaderTest, TheProxyClosingIsALostConnectionNotAnError) {
  // With the default timings a reconnection does not follow quickly, so the two events counted
  // here are all the page can have heard by now.
  auto session = connect({});
  peer_.send_text(final_transcript("before"));
  ASSERT_TRUE(events_->wait_for("transcript"));
  peer_.send_close();
  ASSERT_TRUE(peer_.wait_for_end());
  ASSERT_TRUE(events_->wait_for("stt-connection-lost"));
  const auto events = events_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "transcript");
  EXPECT_EQ(events[1].name, "stt-connection-lost");
  EXPECT_TRUE(error_lines().empty());
}

// A negative interview id shows that the id goes to the backend unchanged, as a JSON number.
TEST_F(SttReaderTest, TheBackendGetsTheChunkOfTheEventWithTheInterview) {
  HttpTestBackend backend;
  auto session = connect(forwarding_to(backend), -5);
  peer_.send_text(final_transcript("Tell me about yourself"));
  ASSERT_TRUE(backend.wait_for_requests(1));

  const auto event = events_->named("transcript").at(0);
  const BackendRequest request = backend.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/functions/v1/analyze-chunk");
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(backend.port()));
  EXPECT_EQ(request.header("Authorization"), "Bearer anon-key");
  EXPECT_EQ(request.header("x-internal-key"), "internal-key");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The body wraps exactly the payload text the page received in its transcript event, so the
  // backend and the page see the same serialized chunk.
  EXPECT_EQ(request.body, R"({"chunk":)" + event.payload_text + R"(,"interviewId":-5})");
}

TEST_F(SttReaderTest, TheBackendIsReachedOverVerifiedTls) {
  HttpTestBackend backend({.tls = &TestPki::get().trusted_localhost()});
  auto session = connect(forwarding_to(backend, "https", "localhost"));
  peer_.send_text(final_transcript("Over TLS"));
  ASSERT_TRUE(backend.wait_for_requests(1));
  EXPECT_NE(backend.requests()[0].body.find("Over TLS"), std::string::npos);
}

// The TLS handshake fails before any HTTP request is complete, so the backend records nothing.
// Both transcripts still reach the page, and no line is written at ERROR level.
TEST_F(SttReaderTest, AnUntrustedBackendGetsNothingAndTheNextMessageIsHandled) {
  HttpTestBackend backend({.tls = &TestPki::get().untrusted_localhost()});
  auto session = connect(forwarding_to(backend, "https", "localhost"));
  peer_.send_text(final_transcript("first"));
  peer_.send_text(final_transcript("second"));
  ASSERT_TRUE(events_->wait_for("transcript", 2));
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(error_lines().empty());
}

// Both calls are made and both answered with a server error, yet both transcripts reach the page
// and no ERROR line appears.
TEST_F(SttReaderTest, AFailingBackendChangesNothing) {
  HttpTestBackend backend({.answer = HttpTestBackend::Answer::server_error});
  auto session = connect(forwarding_to(backend));
  peer_.send_text(final_transcript("one"));
  peer_.send_text(final_transcript("two"));
  ASSERT_TRUE(backend.wait_for_requests(2));
  ASSERT_TRUE(events_->wait_for("transcript", 2));
  EXPECT_TRUE(error_lines().empty());
}

// With each answer delayed by 300 ms, the second request must not arrive before the first was
// answered: the calls run one after the other, never side by side.
TEST_F(SttReaderTest, ASlowBackendGetsTranscriptsInOrderOneAfterTheOther) {
  HttpTestBackend backend({.delay = 300ms});
  auto session = connect(forwarding_to(backend));
  peer_.send_text(final_transcript("first"));
  peer_.send_text(final_transcript("second"));
  ASSERT_TRUE(backend.wait_for_requests(2));
  ASSERT_TRUE(backend.wait_for_outcome(1));

  const auto requests = backend.requests();
  EXPECT_NE(requests[0].body.find("first"), std::string::npos);
  EXPECT_NE(requests[1].body.find("second"), std::string::npos);
  EXPECT_GE(requests[1].received_at, requests[0].answered_at);
  // Handling waits for the call: the second event comes only after the first answer.
  const auto events = events_->named("transcript");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload["text"], "second");
}

// The first call is abandoned at the analysis bound, between 9 and 12 s here. Only then is the
// second message handled, and the backend sees the first client leave and a second request come
// in.
TEST_F(SttReaderTest, ABackendThatNeverAnswersHoldsTheNextMessageForTenSecondsAtMost) {
  HttpTestBackend backend({.answer = HttpTestBackend::Answer::never});
  auto session = connect(forwarding_to(backend));
  peer_.send_text(final_transcript("first"));
  ASSERT_TRUE(backend.wait_for_requests(1));
  const auto first_call = std::chrono::steady_clock::now();
  peer_.send_text(final_transcript("second"));

  ASSERT_TRUE(events_->wait_for("transcript", 2, 15s));
  const auto held = std::chrono::steady_clock::now() - first_call;
  EXPECT_GE(held, 9s);
  EXPECT_LT(held, 12s);
  EXPECT_TRUE(backend.wait_for_outcome(0));
  EXPECT_TRUE(backend.requests()[0].client_went_away);
  EXPECT_TRUE(backend.wait_for_requests(2));
}

// The page has shown the transcript, so its call is not cut short by the stop: the session ends
// once the call has, at the call's own bound when the backend never answers.
TEST_F(SttReaderTest, TheStopLetsACallInFlightRunToItsBound) {
  // The peer gets its Close frame while the call is still waiting, yet the session ends only once
  // the call's bound has passed. The result is still ok.
  HttpTestBackend backend({.answer = HttpTestBackend::Answer::never});
  auto session = connect(forwarding_to(backend));
  peer_.send_text(final_transcript("first"));
  ASSERT_TRUE(backend.wait_for_requests(1));
  const auto call_started = std::chrono::steady_clock::now();

  session->order_stop();
  ASSERT_TRUE(peer_.wait_for_close());
  EXPECT_TRUE(session->ended_within(audio::analysis_call_bound + 2s));
  const auto held = std::chrono::steady_clock::now() - call_started;
  EXPECT_GE(held, audio::analysis_call_bound - 1s);
  EXPECT_TRUE(session->result().ok());
  ASSERT_TRUE(backend.wait_for_outcome(0, 3s));
  EXPECT_TRUE(backend.requests()[0].client_went_away);
}

// With keep-alive offered over TLS, all three calls use the backend's connection 0.
TEST_F(SttReaderTest, CallsShareOneConnectionWhileTheBackendKeepsIt) {
  HttpTestBackend backend({.keep_alive = true, .tls = &TestPki::get().trusted_localhost()});
  auto session = connect(forwarding_to(backend, "https", "localhost"));
  for (const char* text : {"one", "two", "three"})
    peer_.send_text(final_transcript(text));
  ASSERT_TRUE(backend.wait_for_requests(3));
  ASSERT_TRUE(backend.wait_for_outcome(2));
  for (const auto& request : backend.requests())
    EXPECT_EQ(request.connection, 0u);
}

// peer_ is shared by both rounds, so round n's session is the peer's connection n, which is why
// the count is waited for and used as the index.
TEST_F(SttReaderTest, AConnectionTheBackendClosedIsReplacedAndNoCallIsSentTwice) {
  // Closed by the backend once idle although it offered to keep it, or after each answer.
  const HttpTestBackend::Options closing[] = {{.keep_alive = true, .idle_close = 50ms},
                                              {.keep_alive = false}};
  for (std::size_t proxy_connection = 0; proxy_connection < std::size(closing);
       ++proxy_connection) {
    HttpTestBackend backend(closing[proxy_connection]);
    auto session = connect(forwarding_to(backend));
    ASSERT_TRUE(
        peer_.wait_until([&](const auto& all) { return all.size() == proxy_connection + 1; }));
    peer_.send_text(final_transcript("first"), proxy_connection);
    ASSERT_TRUE(backend.wait_for_outcome(0));
    // The 200 ms pause outlasts the 50 ms idle close, so the second call finds its connection
    // closed in the first round. In the second round it is closed after each answer.
    std::this_thread::sleep_for(200ms);
    peer_.send_text(final_transcript("second"), proxy_connection);
    ASSERT_TRUE(backend.wait_for_outcome(1));
    // The extra 100 ms gives a duplicate resend time to show up. Exactly two requests, the second
    // on connection 1, means the connection was replaced and the first call was not sent again.
    std::this_thread::sleep_for(100ms);

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("first"), std::string::npos);
    EXPECT_NE(requests[1].body.find("second"), std::string::npos);
    EXPECT_EQ(requests[1].connection, 1u);
    session->order_stop();
    ASSERT_TRUE(session->result().ok());
  }
}

// The config has no backend address at all, so no analysis call is attempted, and both transcripts
// still reach the page.
TEST_F(SttReaderTest, WithoutABackendAddressTranscriptsAreStillRelayed) {
  HttpTestBackend backend;
  CaptureConfig defaults;  // empty supabaseUrl
  auto session = connect(defaults);
  peer_.send_text(final_transcript("one"));
  peer_.send_text(final_transcript("two"));
  ASSERT_TRUE(events_->wait_for("transcript", 2));
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace parlevo::testing
