// Whole capture sessions with both speakers' proxy sessions.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "audio/session/capture_controller.hpp"
#include "audio/stt/proxy_connection.hpp"
#include "audio/stt/stt_session.hpp"
#include "http_test_backend.hpp"
#include "stt_harness.hpp"
#include "support/recorders.hpp"
#include "ws_test_peer.hpp"

namespace parlevo::testing {
namespace {

using namespace std::chrono_literals;

class CaptureWithProxyTest : public ::testing::Test {
 protected:
  // The microphone double has no device: it returns at once, releasing its sending end.
  static audio::CaptureServices services() {
    return {[](AppHandle, audio::ChunkSender, audio::SessionActivity) {},
            audio::run_stt_session,
            {},
            {}};
  }

  std::shared_ptr<RecordingLog> log_ = RecordingLog::install();
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  boost::asio::thread_pool runtime_{2};
  audio::CaptureController controller_{runtime_.get_executor(), AppHandle(events_), services(),
                                       "https://stt.parlevo.example"};
};

TEST_F(CaptureWithProxyTest, AnUnreachableProxyEndsTheCaptureAndTheNextStartSucceeds) {
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  const nlohmann::json config = {{"sttProxyUrl", "http://127.0.0.1:" + std::to_string(port)}};

  ASSERT_TRUE(controller_.start_capture(1, config).ok());
  ASSERT_TRUE(events_->wait_for("capture-stopped"));
  EXPECT_FALSE(controller_.is_recording());

  std::vector<std::string> errors;
  for (const auto& message : log_->messages())
    if (message.starts_with("ERROR"))
      errors.push_back(message);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("ERROR Mic WS error: ")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("ERROR SCK WS error: ")) << errors[1];
  EXPECT_NE(errors[0].find("refused"), std::string::npos) << errors[0];
  EXPECT_EQ(events_->named("capture-stopped").at(0).payload_text, "{}");
  EXPECT_FALSE(controller_.stop_capture().ok());

  const auto again = controller_.start_capture(2, config);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "Capture started (mic + system audio)");
  ASSERT_TRUE(events_->wait_for("capture-stopped", 2));
}

TEST_F(CaptureWithProxyTest, BothSpeakersConnectAndTheStopEndsBoth) {
  WsTestPeer peer;
  const nlohmann::json config = {{"sttProxyUrl", peer.base_url()}, {"authToken", "t"}};
  ASSERT_TRUE(controller_.start_capture(3, config).ok());
  ASSERT_TRUE(peer.wait_until([](const auto& all) {
    return all.size() == 2 && !all[0].request_line.empty() && !all[1].request_line.empty();
  }));
  ASSERT_TRUE(eventually([&] {
    std::size_t connected = 0;
    for (const auto& message : log_->messages())
      connected += message.starts_with("INFO STT proxy connected");
    return connected == 2;
  }));
  // The microphone double ended at once: neither speaker has audio, and both stay connected.
  EXPECT_FALSE(events_->wait_for("capture-stopped", 1, 300ms));

  ASSERT_TRUE(controller_.stop_capture().ok());
  ASSERT_TRUE(events_->wait_for("capture-stopped"));
  ASSERT_TRUE(peer.wait_for_close(0));
  ASSERT_TRUE(peer.wait_for_close(1));
  EXPECT_TRUE(log_->contains("INFO Stop signal received for interviewer"));
  EXPECT_TRUE(log_->contains("INFO Stop signal received for candidate"));
  for (const auto& message : log_->messages())
    EXPECT_FALSE(message.starts_with("ERROR")) << message;
}

// --- One controller through a series of faults ------------------------------------------------

// A microphone that delivers `chunk_bytes` every 10 ms while its session is active.
struct SteadyMicrophone {
  std::shared_ptr<std::atomic<std::size_t>> chunk_bytes =
      std::make_shared<std::atomic<std::size_t>>(3200);

  void operator()(AppHandle, audio::ChunkSender chunks, audio::SessionActivity activity) const {
    while (activity.active()) {
      chunks.try_send(audio::AudioChunk(chunk_bytes->load()));
      std::this_thread::sleep_for(10ms);
    }
  }
};

struct Fault {
  std::string name;
  WsTestPeer::Options proxy;
  HttpTestBackend::Options backend;
  std::size_t chunk_bytes = 3200;
  // What the fault does once the session streams; the stop follows.
  std::function<void(WsTestPeer&, std::size_t interviewer)> strike;
};

std::string final_transcript(std::string_view text) {
  return R"({"type":"transcript","is_final":true,"text":")" + std::string(text) + R"("})";
}

TEST(CaptureFaults, AfterEachFaultTheSessionStopsCleanlyAndTheNextOneStreams) {
  auto log = RecordingLog::install();
  auto events = std::make_shared<RecordingEventSink>();
  boost::asio::thread_pool runtime{2};
  SteadyMicrophone microphone;
  audio::CaptureController controller{
      runtime.get_executor(),
      AppHandle(events),
      {microphone, audio::SttSessionRunner(quick_timings()), {}, {}},
      "https://stt.parlevo.example"};

  const auto none = [](WsTestPeer&, std::size_t) {};
  const Fault faults[] = {
      {"hang at the upgrade", {.upgrade = WsTestPeer::Upgrade::silence}, {}, 3200, none},
      {"closed mid-stream",
       {},
       {},
       3200,
       [](WsTestPeer& proxy, std::size_t interviewer) { proxy.send_close(interviewer); }},
      {"stops reading",
       {.reads = false},
       {},
       64 * 1024,
       [](WsTestPeer&, std::size_t) { std::this_thread::sleep_for(1500ms); }},
      {"oversize message",
       {},
       {},
       3200,
       [](WsTestPeer& proxy, std::size_t interviewer) {
         proxy.send_text(std::string(audio::proxy_message_limit + 1, ' '), interviewer);
       }},
      {"backend hangs",
       {},
       {.answer = HttpTestBackend::Answer::never},
       3200,
       [](WsTestPeer& proxy, std::size_t interviewer) {
         proxy.send_text(final_transcript("held"), interviewer);
       }},
      {"backend fails",
       {},
       {.answer = HttpTestBackend::Answer::server_error},
       3200,
       [](WsTestPeer& proxy, std::size_t interviewer) {
         proxy.send_text(final_transcript("refused"), interviewer);
       }},
  };

  std::size_t sessions = 0;
  // Runs one session against `proxy` and `backend`; `strike` runs once it streams (or at once
  // when the proxy never answers the upgrade).
  const auto run_session = [&](WsTestPeer& proxy, HttpTestBackend& backend,
                               const std::function<void(WsTestPeer&, std::size_t)>& strike,
                               bool expect_audio, bool expect_prompt_stop) {
    const nlohmann::json config = {{"sttProxyUrl", proxy.base_url()},
                                   {"supabaseUrl", backend.base_url()}};
    ASSERT_TRUE(controller.start_capture(static_cast<std::int64_t>(sessions), config).ok());
    ++sessions;
    std::size_t interviewer = 0;
    if (expect_audio) {
      // The interviewer's is the connection that carries audio.
      ASSERT_TRUE(proxy.wait_until([&](const auto& all) {
        for (std::size_t i = 0; i < all.size(); ++i)
          if (!all[i].data_messages().empty()) {
            interviewer = i;
            return true;
          }
        return false;
      }));
    }
    strike(proxy, interviewer);
    std::this_thread::sleep_for(200ms);
    std::ignore = controller.stop_capture();
    EXPECT_FALSE(controller.is_recording());
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(events->wait_for("capture-stopped", sessions, 15s));
    if (expect_prompt_stop) {
      // A stuck send is abandoned at once; a proxy that reads but does not answer the Close
      // (or a reader held by the backend) is given the closing bound.
      EXPECT_LT(std::chrono::steady_clock::now() - stopped, audio::proxy_close_bound + 500ms);
    }
  };

  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    {
      WsTestPeer proxy(fault.proxy);
      HttpTestBackend backend(fault.backend);
      microphone.chunk_bytes->store(fault.chunk_bytes);
      const bool upgraded = fault.proxy.upgrade == WsTestPeer::Upgrade::accept;
      run_session(proxy, backend, fault.strike, upgraded && fault.proxy.reads, upgraded);
    }
    // The program carries on: no session left over, and the next one streams.
    EXPECT_FALSE(controller.is_recording());
    EXPECT_EQ(events->named("capture-stopped").size(), sessions);
    WsTestPeer healthy;
    HttpTestBackend backend;
    microphone.chunk_bytes->store(3200);
    run_session(
        healthy, backend,
        [&](WsTestPeer& proxy, std::size_t interviewer) {
          proxy.send_text(final_transcript("next"), interviewer);
          EXPECT_TRUE(backend.wait_for_requests(1));
        },
        true, true);
    EXPECT_EQ(events->named("capture-stopped").size(), sessions);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->named("capture-stopped").size(), sessions);
}

}  // namespace
}  // namespace parlevo::testing
