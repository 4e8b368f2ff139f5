// Proxy sessions against a WebSocket peer on loopback: the handshake it sees, refusals and
// faults, and the upload of audio until the stop.

#include <algorithm>
#include <chrono>

#include <ostream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "audio/stt/proxy_connection.hpp"
#include "http_test_backend.hpp"
#include "lib/log_text.hpp"
#include "stt_harness.hpp"
#include "support/recorders.hpp"
#include "ws_test_peer.hpp"

namespace parlevo::testing {
namespace {

using namespace std::chrono_literals;
using audio::AudioChunk;
using audio::CaptureConfig;

// This is the request line expected when a config sets only the proxy address and the token, so
// provider, language, model, channels, rate and encoding all take their CaptureConfig defaults.
constexpr std::string_view default_target =
    "GET /ws?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000"
    "&encoding=linear16 HTTP/1.1";

// Byte i is seed + i, wrapping at 256; size 3 with seed 254 gives 254, 255, 0. Chunks that differ
// in seed or size can then be told apart on the peer's side, byte order included.
AudioChunk chunk_of(std::size_t size, std::uint8_t seed) {
  AudioChunk chunk(size);
  for (std::size_t i = 0; i < size; ++i)
    chunk[i] = static_cast<std::uint8_t>(seed + i);
  return chunk;
}

std::string as_string(const AudioChunk& chunk) {
  return {chunk.begin(), chunk.end()};
}

// EVP_DecodeBlock decodes whole 4-character groups and counts padding as output bytes, so the '='
// signs are subtracted. A 16-byte key is 24 characters ending in "==": 18 - 2 = 16. Input over 80
// characters (at most 60 bytes) is refused so the output fits the 64-byte buffer.
std::size_t decoded_size(const std::string& base64) {
  unsigned char out[64];
  if (base64.size() > 80)
    return 0;
  const int size = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(base64.data()),
                                   static_cast<int>(base64.size()));
  const auto padding = std::count(base64.begin(), base64.end(), '=');
  return size < 0 ? 0 : static_cast<std::size_t>(size) - static_cast<std::size_t>(padding);
}

// A port on which nothing listens: bound once, then released.
std::uint16_t refused_port() {
  // Port 0 makes the system pick a free port; the acceptor closes it when the function returns.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

class SttSessionTest : public ::testing::Test {
 protected:
  // Every session started here uses interview id 7, and the real session runner unless a test
  // passes its own.
  std::unique_ptr<RunningSession> start(CaptureConfig config,
                                        std::string_view speaker = audio::interviewer_label,
                                        audio::SttSessionRunner runner = audio::run_stt_session) {
    return std::make_unique<RunningSession>(runtime_.get_executor(), AppHandle(events_),
                                            std::move(config), speaker, 7, runner);
  }
  // quick_timings keeps reconnect delays and stall detection short enough for the loss tests to
  // finish in seconds.
  std::unique_ptr<RunningSession> start_quick(CaptureConfig config) {
    return start(std::move(config), audio::interviewer_label,
                 audio::SttSessionRunner(quick_timings()));
  }

  std::vector<std::string> lines_starting(std::string_view start) const {
    std::vector<std::string> found;
    for (const auto& message : log_->messages())
      if (message.starts_with(start))
        found.push_back(message);
    return found;
  }

  // A non-empty token lets the handshake tests check the Authorization header.
  static CaptureConfig config_for(std::string base) {
    CaptureConfig config;
    config.stt_proxy_url = std::move(base);
    config.auth_token = "session-token";
    return config;
  }

  // How many sessions have connected so far.
  std::size_t connections_made() const {
    // Each successful connection, reconnections included, writes this line once. The loss tests
    // therefore wait for a count of 2 to know a new connection was made.
    const auto messages = log_->messages();
    return static_cast<std::size_t>(
        std::count(messages.begin(), messages.end(),
                   "INFO STT proxy connected (provider: deepgram, language: en, rate: 16000Hz)"));
  }
  bool connected() const { return connections_made() > 0; }

  std::shared_ptr<RecordingLog> log_ = RecordingLog::install();
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  boost::asio::thread_pool runtime_{2};
};

// --- The handshake ---------------------------------------------------------------------------

TEST_F(SttSessionTest, HandshakeCarriesTheQueryAndTheHeadersInOrderAndNothingPrecedesAudio) {
  // Stopping right after the connection leaves only the handshake and the Close frame to inspect.
  WsTestPeer peer;
  auto session = start(config_for(peer.base_url()));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  session->order_stop();
  ASSERT_TRUE(session->result().ok());

  const WsPeerConnection seen = peer.connection();
  EXPECT_EQ(seen.request_line, default_target);
  // Order matters here: Authorization is written first, before the headers of the WebSocket
  // upgrade.
  EXPECT_EQ(seen.header_names(),
            (std::vector<std::string>{"Authorization", "Host", "Connection", "Upgrade",
                                      "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  EXPECT_EQ(seen.header("Authorization"), "Bearer session-token");
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(seen.header("Connection"), "Upgrade");
  EXPECT_EQ(seen.header("Upgrade"), "websocket");
  EXPECT_EQ(seen.header("Sec-WebSocket-Version"), "13");
  // The key is checked only for its decoded length of 16 bytes, since its value differs on every
  // connection.
  EXPECT_EQ(decoded_size(seen.header("Sec-WebSocket-Key")), 16u);

  // No greeting and no configuration message: the Close frame is all the peer got.
  ASSERT_TRUE(peer.wait_for_end());
  ASSERT_EQ(peer.connection().messages.size(), 1u);
  EXPECT_EQ(peer.connection().messages[0].opcode, ws_close);

  // The log must hold exactly these three lines, so connecting and stopping write nothing else.
  EXPECT_EQ(log_->messages(),
            (std::vector<std::string>{
                "INFO WS connecting for interviewer (deepgram)",
                "INFO STT proxy connected (provider: deepgram, language: en, rate: 16000Hz)",
                "INFO Stop signal received for interviewer"}));
}

// Each round waits until the peer has connection i with its request line, so both handshakes are
// recorded before the keys are compared.
TEST_F(SttSessionTest, EachConnectionHasAFreshKeyAndAnEmptyTokenLeavesTheBearerBare) {
  WsTestPeer peer;
  CaptureConfig config = config_for(peer.base_url());
  config.auth_token.clear();
  for (int i = 0; i < 2; ++i) {
    auto session = start(config);
    ASSERT_TRUE(peer.wait_until([&](const auto& all) {
      return all.size() > std::size_t(i) && !all[i].request_line.empty();
    }));
    session->order_stop();
    ASSERT_TRUE(session->result().ok());
  }
  const auto connections = peer.connections();
  // "Bearer " on our side; HTTP does not count trailing spaces as part of a value, and the
  // writer leaves them out.
  EXPECT_EQ(connections[0].header("Authorization"), "Bearer");
  EXPECT_NE(connections[0].header("Sec-WebSocket-Key"), connections[1].header("Sec-WebSocket-Key"));
}

// The same peer serves both rounds, so index is both the count of connections made so far and the
// peer's connection number. Both schemes lead to the same request line over TLS, with the
// certificate's host name in Host.
TEST_F(SttSessionTest, SecureBasesConnectOverVerifiedTls) {
  WsTestPeer peer({.tls = &TestPki::get().trusted_localhost()});
  std::size_t index = 0;
  for (const std::string_view scheme : {"wss", "https"}) {
    auto session = start(config_for(peer.base_url(scheme, "localhost")));
    ASSERT_TRUE(eventually([&] { return connections_made() == index + 1; })) << scheme;
    session->send(chunk_of(320, 1));
    ASSERT_TRUE(peer.wait_for_data(1, index)) << scheme;
    session->order_stop();
    ASSERT_TRUE(session->result().ok()) << scheme;

    const WsPeerConnection seen = peer.connection(index++);
    EXPECT_EQ(seen.request_line, default_target);
    EXPECT_EQ(seen.header("Host"), "localhost:" + std::to_string(peer.port()));
    EXPECT_EQ(seen.data_messages().at(0).payload, as_string(chunk_of(320, 1)));
  }
}

// --- Refusals and faults ---------------------------------------------------------------------

TEST_F(SttSessionTest, AnUpgradeAnsweredWith401FailsAtOnceWithoutASecondAttempt) {
  // A 401 at the first upgrade ends the session with an error that mentions "declined" and is not
  // the timeout text. The peer sees one connection only: no retry is made.
  WsTestPeer peer({.upgrade = WsTestPeer::Upgrade::refuse_401});
  auto session = start(config_for(peer.base_url()));
  const Status result = session->result(5s);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("declined"), std::string::npos) << result.error();
  EXPECT_NE(result.error(), audio::proxy_timeout_text);
  ASSERT_TRUE(peer.wait_for_end());
  EXPECT_EQ(peer.connections().size(), 1u);
  EXPECT_FALSE(
      log_->contains("INFO STT proxy connected (provider: deepgram, language: en, rate: "
                     "16000Hz)"));
}

// base is a function, so refused_port() runs when the test runs and picks a port free at that
// moment.
struct FaultCase {
  std::string name;
  std::function<std::string()> base;  // the sttProxyUrl to use
  std::string error_part;             // a part of the expected error text
};

// gtest prints a parameter through this overload; printing the name keeps failure output short.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class SttSessionFault : public SttSessionTest, public ::testing::WithParamInterface<FaultCase> {};

// A first connection that fails ends the session within 5 s and sends no event to the page; the
// error is only in the result.
TEST_P(SttSessionFault, EndsAtOnceWithTheClientsDescription) {
  const auto started = std::chrono::steady_clock::now();
  auto session = start(config_for(GetParam().base()));
  const Status result = session->result(5s);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find(GetParam().error_part), std::string::npos) << result.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(events_->events().empty());
}

// Names with a label longer than 63 characters are refused by the system resolver before it
// asks any name server, so this test sends nothing beyond the machine.
const std::string unresolvable_host = std::string(64, 'n') + ".invalid";

// The third argument names each instantiated case after its param.name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SttSessionFault,
    ::testing::Values(
        FaultCase{"RefusedPort",
                  [] { return "http://127.0.0.1:" + std::to_string(refused_port()); }, "refused"},
        FaultCase{"UnresolvableHost", [] { return "http://" + unresolvable_host; }, "not found"}),
    [](const auto& info) { return info.param.name; });

// The first base fails on an untrusted certificate, the second on a trusted one whose name does
// not match 127.0.0.1. In both cases verification fails before any request line is written.
TEST_F(SttSessionTest, CertificatesThatAreNotTrustedOrNameAnotherHostFailTheConnection) {
  WsTestPeer untrusted({.tls = &TestPki::get().untrusted_localhost()});
  WsTestPeer trusted({.tls = &TestPki::get().trusted_localhost()});
  // The trusted certificate names "localhost", not 127.0.0.1.
  for (const std::string& base :
       {untrusted.base_url("wss", "localhost"), trusted.base_url("wss", "127.0.0.1")}) {
    auto session = start(config_for(base));
    const Status result = session->result(5s);
    ASSERT_FALSE(result.ok()) << base;
    EXPECT_NE(result.error().find("certificate verify failed"), std::string::npos)
        << result.error();
  }
  EXPECT_TRUE(untrusted.connections().empty() || untrusted.connection().request_line.empty());
  EXPECT_TRUE(trusted.connections().empty() || trusted.connection().request_line.empty());
}

// A line break in the token and a space in the model both make the request unbuildable. The error
// names neither value, as the check for "X-Injected" shows.
TEST_F(SttSessionTest, RequestsThatCannotBeBuiltFailBeforeAnyConnection) {
  WsTestPeer peer;
  CaptureConfig line_break = config_for(peer.base_url());
  line_break.auth_token = "token\r\nX-Injected: yes";
  CaptureConfig spaced_model = config_for(peer.base_url());
  spaced_model.model = "nova 3";
  for (const CaptureConfig& config : {line_break, spaced_model}) {
    auto session = start(config);
    const Status result = session->result(2s);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("cannot build the STT proxy request"), std::string::npos)
        << result.error();
    EXPECT_EQ(result.error().find("X-Injected"), std::string::npos);
  }
  // The 100 ms pause gives a connection attempt time to show; none may reach the peer.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(peer.connections().empty());
}

// A peer that accepts but never answers the upgrade ends the session after 10 s, with 50 ms of
// slack below. Only one connection is made, so the first connection is not retried after a
// timeout.
TEST_F(SttSessionTest, AServerThatNeverAnswersTimesOutAfterTenSeconds) {
  WsTestPeer peer({.upgrade = WsTestPeer::Upgrade::silence});
  const auto started = std::chrono::steady_clock::now();
  auto session = start(config_for(peer.base_url()));
  const Status result = session->result(15s);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "WebSocket connection timeout (10s) \u2014 STT proxy unreachable");
  EXPECT_GE(waited, 10s - 50ms);
  EXPECT_LT(waited, 12s);
  EXPECT_EQ(peer.connections().size(), 1u);
}

// --- Streaming -------------------------------------------------------------------------------

TEST_F(SttSessionTest, ChunksArriveInOrderAsBinaryMessagesThenOneEmptyClose) {
  // The empty chunk still arrives as its own empty binary message, so the peer gets one message
  // per chunk and then the Close frame.
  WsTestPeer peer;
  auto session = start(config_for(peer.base_url()));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  const std::vector<AudioChunk> sent = {chunk_of(320, 1), AudioChunk{}, chunk_of(3200, 7),
                                        chunk_of(2, 9)};
  for (const auto& chunk : sent)
    session->send(chunk);
  ASSERT_TRUE(peer.wait_for_data(sent.size()));
  session->order_stop();
  ASSERT_TRUE(session->result().ok());
  ASSERT_TRUE(peer.wait_for_end());

  const WsPeerConnection seen = peer.connection();
  ASSERT_EQ(seen.messages.size(), sent.size() + 1);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(seen.messages[i].opcode, ws_binary) << i;
    EXPECT_EQ(seen.messages[i].payload, as_string(sent[i])) << i;
  }
  EXPECT_EQ(seen.messages.back().opcode, ws_close);
  // Masked frames are required of a WebSocket client. Nothing may follow the Close frame.
  EXPECT_EQ(seen.messages.back().payload, "");  // no status code
  EXPECT_TRUE(seen.all_frames_masked);
  EXPECT_EQ(seen.bytes_after_close, 0u);
}

// Each wake-up's chunks leave in one write. Sizes around the WebSocket layer's own buffer
// (4 KiB) and empty ones must still frame whole, and the pongs that answer the proxy's pings,
// written by the WebSocket layer while batches go out, must land between frames, never inside.
TEST_F(SttSessionTest, BatchedChunksArriveWholeAndInOrderWithPongsBetweenThem) {
  // The same checks run over plain TCP and over TLS, each with its own peer, so connections_made()
  // reaches proxy + 1 in round proxy.
  WsTestPeer plain;
  WsTestPeer secure({.tls = &TestPki::get().trusted_localhost()});
  const std::pair<WsTestPeer*, std::string> proxies[] = {
      {&plain, plain.base_url()}, {&secure, secure.base_url("wss", "localhost")}};
  for (std::size_t proxy = 0; proxy < std::size(proxies); ++proxy) {
    WsTestPeer& peer = *proxies[proxy].first;
    SCOPED_TRACE(proxies[proxy].second);
    auto session = start(config_for(proxies[proxy].second));
    ASSERT_TRUE(eventually([&] { return connections_made() == proxy + 1; }));

    // Rotating these sizes by batch puts each size, the empty one included, at different places
    // within a batch.
    const std::size_t sizes[] = {320, 0, 4095, 4096, 4097, 9000, 1, 320};
    std::vector<std::string> sent;
    constexpr std::size_t batches = 40;
    for (std::size_t batch = 0; batch < batches; ++batch) {
      std::vector<AudioChunk> chunks;
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        chunks.push_back(chunk_of(sizes[(batch + i) % std::size(sizes)],
                                  static_cast<std::uint8_t>(batch * 8 + i)));
        sent.push_back(as_string(chunks.back()));
      }
      session->send_all(std::move(chunks));
      // One ping after each batch makes the WebSocket layer write a pong while that batch may
      // still be going out.
      peer.send_ping("ping " + std::to_string(batch));
      // Every other batch waits for its delivery: a channel is not made to hold them all.
      if (batch % 2 == 1) {
        // Waiting after every odd batch keeps at most two batches (16 chunks) queued at once.
        ASSERT_TRUE(peer.wait_for_data(sent.size()));
      }
    }
    // All 40 pongs must arrive before the stop, or a pong still unwritten would be missing from
    // the count below.
    ASSERT_TRUE(peer.wait_until([&](const auto& connections) {
      std::size_t pongs = 0;
      for (const WsPeerMessage& message : connections.front().messages)
        pongs += message.opcode == ws_pong;
      return pongs == batches;
    }));
    session->order_stop();
    ASSERT_TRUE(session->result().ok());

    const WsPeerConnection seen = peer.connection();
    const auto data = seen.data_messages();
    ASSERT_EQ(data.size(), sent.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(data[i].opcode, ws_binary) << i;
      EXPECT_EQ(data[i].payload, sent[i]) << i;
    }
    // The pongs must echo the pings in order. Together with every data message matching what was
    // sent, this shows that no pong split a frame.
    std::vector<std::string> pongs;
    for (const WsPeerMessage& message : seen.messages) {
      if (message.opcode == ws_pong)
        pongs.push_back(message.payload);
    }
    ASSERT_EQ(pongs.size(), batches);
    for (std::size_t i = 0; i < batches; ++i)
      EXPECT_EQ(pongs[i], "ping " + std::to_string(i));
    EXPECT_TRUE(seen.all_frames_masked);
  }
}

// The 99 chunks are queued just before the stop. The peer may get any prefix of them, in order,
// and then only the Close frame.
TEST_F(SttSessionTest, AStopWithChunksQueuedSendsSomeOfThemAndNothingAfterTheClose) {
  WsTestPeer peer;
  auto session = start(config_for(peer.base_url()));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  // The first chunk is known to have arrived before the stop; the rest are queued at the stop.
  std::vector<std::string> sent{as_string(chunk_of(320, 0))};
  session->send(chunk_of(320, 0));
  ASSERT_TRUE(peer.wait_for_data(1));
  for (std::uint8_t i = 1; i < 100; ++i) {
    sent.push_back(as_string(chunk_of(320, i)));
    session->send(chunk_of(320, i));
  }
  session->order_stop();
  ASSERT_TRUE(session->result().ok());
  ASSERT_TRUE(peer.wait_for_end());

  const WsPeerConnection seen = peer.connection();
  ASSERT_FALSE(seen.messages.empty());
  EXPECT_EQ(seen.messages.back().opcode, ws_close);
  const auto data = seen.data_messages();
  // data plus one equals all messages, so the Close frame is the only message that is not audio.
  EXPECT_EQ(data.size() + 1, seen.messages.size());
  ASSERT_GE(data.size(), 1u);
  ASSERT_LE(data.size(), sent.size());
  for (std::size_t i = 0; i < data.size(); ++i)
    EXPECT_EQ(data[i].payload, sent[i]) << i;
  EXPECT_EQ(seen.bytes_after_close, 0u);
}

// Destroying the sending end without notify() ends the session as a stop does: result ok, Close
// frame sent, and the same stop line logged.
TEST_F(SttSessionTest, ReleasingTheStopSignalWithoutANoticeStopsTheSession) {
  WsTestPeer peer;
  auto session = start(config_for(peer.base_url()));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  session->stop.reset();
  ASSERT_TRUE(session->result(5s).ok());
  ASSERT_TRUE(peer.wait_for_close());
  EXPECT_TRUE(log_->contains("INFO Stop signal received for interviewer"));
}

// Closing the chunk channel does not end the session: 300 ms later it is still running and the
// connection is open. Only the stop sends the Close frame, after the one chunk.
TEST_F(SttSessionTest, AClosedChannelKeepsTheConnectionUntilTheStop) {
  WsTestPeer peer;
  auto session = start(config_for(peer.base_url()), audio::candidate_label);
  ASSERT_TRUE(eventually([&] { return connected(); }));
  session->send(chunk_of(320, 3));
  session->chunks.reset();  // the microphone has failed: no more audio
  ASSERT_TRUE(peer.wait_for_data(1));

  EXPECT_FALSE(session->ended_within(300ms));
  EXPECT_FALSE(peer.connection().ended);
  EXPECT_FALSE(peer.connection().close_received);

  session->order_stop();
  ASSERT_TRUE(session->result().ok());
  ASSERT_TRUE(peer.wait_for_end());
  const WsPeerConnection seen = peer.connection();
  ASSERT_EQ(seen.messages.size(), 2u);
  EXPECT_EQ(seen.messages[1].opcode, ws_close);
  EXPECT_TRUE(log_->contains("INFO Stop signal received for candidate"));
}

// The stop is ordered before the connection exists. The session still connects, then closes, so
// the connected line is logged.
TEST_F(SttSessionTest, AStopOrderedWhileConnectingIsKeptUntilConnected) {
  WsTestPeer peer;
  auto session = start(config_for(peer.base_url()));
  session->order_stop();
  ASSERT_TRUE(session->result().ok());
  ASSERT_TRUE(peer.wait_for_close());
  EXPECT_TRUE(connected());
}

// The peer answers the Close frame with a final transcript. The session still turns it into an
// event and a backend call before it ends, and writes no WARN line.
TEST_F(SttSessionTest, WhatTheProxySendsInAnswerToTheCloseIsStillHandled) {
  HttpTestBackend backend;
  WsTestPeer peer(
      {.answer_to_close = R"({"type":"transcript","is_final":true,"text":"last words"})"});
  CaptureConfig config = config_for(peer.base_url());
  config.supabase_url = backend.base_url();
  auto session = start(config);
  ASSERT_TRUE(eventually([&] { return connected(); }));
  session->send(chunk_of(320, 1));
  ASSERT_TRUE(peer.wait_for_data(1));

  session->order_stop();
  ASSERT_TRUE(session->result(4s).ok());
  ASSERT_EQ(events_->named("transcript").size(), 1u);
  EXPECT_EQ(events_->named("transcript")[0].payload["text"], "last words");
  ASSERT_TRUE(backend.wait_for_requests(1));
  EXPECT_NE(backend.requests()[0].body.find("last words"), std::string::npos);
  ASSERT_TRUE(peer.wait_for_end());
  EXPECT_EQ(peer.connection().messages.back().opcode, ws_close);
  EXPECT_EQ(peer.connection().bytes_after_close, 0u);
  EXPECT_TRUE(lines_starting("WARN").empty());
}

// --- Losing the connection ---------------------------------------------------------------------

struct LossCase {
  // These cases end the proxy side of connection 0 in different ways.
  std::string name;
  std::function<void(WsTestPeer&)> end;  // ends connection 0 from the proxy's side
  std::string reason_part;               // a part of the logged reason
};

void PrintTo(const LossCase& c, std::ostream* os) {
  *os << c.name;
}

class SttSessionLoss : public SttSessionTest, public ::testing::WithParamInterface<LossCase> {};

// After the loss the session reconnects with the same request line and token. The chunk sent
// before the loss goes again ahead of the new one. The page hears of the loss and of the
// restoration, and of nothing else.
TEST_P(SttSessionLoss, IsReportedAndTheSessionGoesOnOverANewConnection) {
  WsTestPeer peer;
  auto session = start_quick(config_for(peer.base_url()));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  session->send(chunk_of(320, 1));
  ASSERT_TRUE(peer.wait_for_data(1));

  GetParam().end(peer);
  ASSERT_TRUE(eventually([&] { return connections_made() == 2; }));
  const auto warnings = lines_starting("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("WARN STT proxy connection lost for interviewer: "))
      << warnings[0];
  EXPECT_NE(warnings[0].find(GetParam().reason_part), std::string::npos) << warnings[0];

  // The same request again; the audio the proxy had not finished goes again, then the new.
  session->send(chunk_of(320, 2));
  ASSERT_TRUE(peer.wait_for_data(2, 1));
  EXPECT_EQ(peer.connection(1).request_line, peer.connection(0).request_line);
  EXPECT_EQ(peer.connection(1).header("Authorization"), "Bearer session-token");
  EXPECT_EQ(peer.connection(1).data_messages()[0].payload, as_string(chunk_of(320, 1)));
  EXPECT_EQ(peer.connection(1).data_messages()[1].payload, as_string(chunk_of(320, 2)));

  session->order_stop();
  ASSERT_TRUE(session->result().ok());
  ASSERT_TRUE(peer.wait_for_close(1));
  EXPECT_EQ(events_->names(),
            (std::vector<std::string>{"stt-connection-lost", "stt-connection-restored"}));
}

// An empty reason_part matches any reason, so those cases check only the prefix of the warning.
// The oversize case is one byte over proxy_message_limit.
INSTANTIATE_TEST_SUITE_P(
    Ways, SttSessionLoss,
    ::testing::Values(LossCase{"CloseFrame", [](WsTestPeer& peer) { peer.send_close(); }, "closed"},
                      LossCase{"DroppedConnection", [](WsTestPeer& peer) { peer.drop(); }, ""},
                      LossCase{"InvalidUtf8",
                               [](WsTestPeer& peer) { peer.send_text("\xff\xfe bad"); }, ""},
                      LossCase{"OversizeMessage",
                               [](WsTestPeer& peer) {
                                 peer.send_text(std::string(audio::proxy_message_limit + 1, ' '));
                               },
                               ""}),
    [](const auto& info) { return info.param.name; });

// With the channel closed no write can fail, yet the dropped connection is still noticed and
// replaced.
TEST_F(SttSessionTest, AnIdleSessionNoticesTheLossToo) {
  WsTestPeer peer;
  auto session = start(config_for(peer.base_url()), audio::candidate_label,
                       audio::SttSessionRunner(quick_timings()));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  session->chunks.reset();  // no audio at all, as for the candidate
  peer.drop();
  ASSERT_TRUE(eventually([&] { return connections_made() == 2; }));
  EXPECT_EQ(lines_starting("WARN STT proxy connection lost for candidate: ").size(), 1u);
}

// With the peer destroyed every attempt is refused. After the five quick delays, with attempt 5
// logged, the page gets one capture-error and the log one ERROR line. Attempts go on, and the stop
// ends the session within 500 ms.
TEST_F(SttSessionTest, WhenTheFirstAttemptsFailThePageIsToldAndTheAttemptsGoOnUntilTheStop) {
  auto peer = std::make_unique<WsTestPeer>();
  auto session = start_quick(config_for(peer->base_url()));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  peer.reset();  // the proxy is gone: every attempt is refused

  ASSERT_TRUE(events_->wait_for("capture-error", 1, 5s));
  const auto error = events_->named("capture-error").at(0);
  EXPECT_EQ(error.payload_text,
            R"({"error":"Speech-to-text connection lost for interviewer: Connection refused"})");
  EXPECT_GE(lines_starting("INFO WS reconnecting for interviewer (deepgram), attempt ").size(), 5u);
  EXPECT_TRUE(log_->contains("INFO WS reconnecting for interviewer (deepgram), attempt 5"));
  EXPECT_EQ(lines_starting("ERROR Speech-to-text connection lost for interviewer").size(), 1u);

  // Past the first five, every retry interval (150 ms, give or take 50) brings one more.
  ASSERT_TRUE(eventually(
      [&] { return log_->contains("INFO WS reconnecting for interviewer (deepgram), attempt 9"); },
      3s));
  EXPECT_EQ(events_->named("capture-error").size(), 1u);
  EXPECT_FALSE(session->ended_within(10ms));

  const auto stopped = std::chrono::steady_clock::now();
  session->order_stop();
  ASSERT_TRUE(session->result(1s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 500ms);
  EXPECT_EQ(events_->names(), (std::vector<std::string>{"stt-connection-lost", "capture-error"}));
}

// The peer accepts the first upgrade and answers later ones with the parameter's status.
class SttSessionRefusal : public SttSessionTest,
                          public ::testing::WithParamInterface<WsTestPeer::Upgrade> {};

// After the drop exactly one reconnect is tried. It is refused, the page hears "declined", and no
// more attempts follow, yet the session keeps running until stopped.
TEST_P(SttSessionRefusal, RefusedCredentialsOnReconnectingAreNotAskedAgain) {
  WsTestPeer peer({.later_upgrades = GetParam()});
  auto session = start_quick(config_for(peer.base_url()));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  peer.drop();
  ASSERT_TRUE(events_->wait_for("capture-error", 1, 5s));
  EXPECT_NE(events_->named("capture-error")[0].payload_text.find("declined"), std::string::npos);
  // Long enough for several more attempts, had there been any.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(peer.connections().size(), 2u);
  EXPECT_EQ(lines_starting("INFO WS reconnecting").size(), 1u);
  EXPECT_FALSE(session->ended_within(10ms));
}

INSTANTIATE_TEST_SUITE_P(Answers, SttSessionRefusal,
                         ::testing::Values(WsTestPeer::Upgrade::refuse_401,
                                           WsTestPeer::Upgrade::refuse_403),
                         [](const auto& info) {
                           return info.param == WsTestPeer::Upgrade::refuse_401 ? "Status401"
                                                                                : "Status403";
                         });

// The first reconnect starts at once and hangs at the silent upgrade, and the later delays are 3
// s. Ending within 500 ms shows the stop waits for neither the hung attempt nor a pause.
TEST_F(SttSessionTest, TheStopEndsAReconnectingSessionAtOnce) {
  WsTestPeer peer({.later_upgrades = WsTestPeer::Upgrade::silence});
  audio::SttSessionTimings timings = quick_timings();
  timings.reconnect_delays.fill(std::chrono::milliseconds(3000));
  timings.reconnect_delays[0] = std::chrono::milliseconds(0);
  auto session = start(config_for(peer.base_url()), audio::interviewer_label,
                       audio::SttSessionRunner(timings));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  peer.drop();
  // The first attempt hangs at the upgrade; the stop ends it, and no pause follows.
  ASSERT_TRUE(peer.wait_until([](const auto& all) { return all.size() == 2; }));
  session->order_stop();
  EXPECT_TRUE(session->ended_within(500ms));
  EXPECT_TRUE(session->result().ok());
}

// --- A proxy that stops reading ------------------------------------------------------------------

// Chunks far larger than the microphone's, so that the connection's buffers fill at once.
void flood(RunningSession& session) {
  // 40 chunks of 1 MiB each make 40 MiB, far more than the socket buffers hold when the peer does
  // not read.
  for (std::uint8_t i = 0; i < 40; ++i)
    session.send(chunk_of(1 << 20, i));
}

// The session ends within 2 s even though a send is stuck, and the peer sees no second connection.
TEST_F(SttSessionTest, TheStopEndsASessionWhoseProxyStoppedReading) {
  WsTestPeer peer({.reads = false});
  auto session = start(config_for(peer.base_url()));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  flood(*session);
  std::this_thread::sleep_for(300ms);  // the send in flight is stuck by now

  const auto stopped = std::chrono::steady_clock::now();
  session->order_stop();
  ASSERT_TRUE(session->ended_within(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  EXPECT_TRUE(session->result().ok());
  EXPECT_TRUE(log_->contains("INFO Stop signal received for interviewer"));
  EXPECT_TRUE(peer.wait_until([](const auto& all) { return all.size() == 1; }));
}

// quick_timings sets send_stall_bound to 1000 ms, hence "1 s" in the warning. The 20 s allowance
// covers the time it takes the buffers to fill first.
TEST_F(SttSessionTest, ASendWithoutProgressCountsAsALostConnection) {
  WsTestPeer peer({.reads = false});
  auto session = start_quick(config_for(peer.base_url()));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  flood(*session);
  ASSERT_TRUE(eventually([&] { return connections_made() == 2; }, 20s));
  EXPECT_EQ(lines_starting("WARN").at(0),
            "WARN STT proxy connection lost for interviewer: no progress sending audio for 1 s");
}

// --- The log --------------------------------------------------------------------------------

// The provider and language come from the page: whatever they hold, each log line stays one
// line without control characters, and a huge value does not flood the log.
TEST_F(SttSessionTest, ThePagesProviderAndLanguageCannotBreakOrFloodTheLog) {
  // Each value tests one way to break the log: line breaks, control characters, and a 1 MiB value.
  WsTestPeer peer;
  const std::string hostile[] = {
      "deepgram\r\n[2025-03-01][12:00:00][INFO][app_lib::audio] forged",
      "\x1b[2J\x1b[31mred\x1b]0;title\x07",
      std::string(1 << 20, 'x'),
  };
  for (const auto& text : hostile) {
    CaptureConfig config = config_for(peer.base_url());
    config.provider = text;
    config.language = text;
    auto session = start(config);
    // Connected, or refused by the peer for a request too large: either way its lines are
    // written.
    eventually([&] { return connected() || session->ended_within(0ms); });
    session->order_stop();
    std::ignore = session->result();
    // The recorded lines build up over all three rounds, so each check also covers the lines of
    // earlier rounds again.
    const auto lines = log_->lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      // The only newline must be the one that ends the line, and its length must stay below four
      // times printable_limit.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line.substr(0, 200);
      EXPECT_EQ(line.find_first_of("\r\x1b\x07"), std::string::npos) << line.substr(0, 200);
      EXPECT_LT(line.size(), 4 * logging::printable_limit) << line.substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace parlevo::testing
