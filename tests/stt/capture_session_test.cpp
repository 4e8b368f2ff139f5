// Whole capture sessions with both speakers' proxy sessions.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "audio/session/capture_controller.hpp"
#include "audio/stt/stt_session.hpp"
#include "stt_harness.hpp"
#include "support/recorders.hpp"
#include "ws_test_peer.hpp"

namespace parlevo::testing {
namespace {

using namespace std::chrono_literals;

// Declaration order matters: the log, the event sink and the pool are built before the controller
// that is given them, and on teardown the controller is destroyed first.
class CaptureWithProxyTest : public ::testing::Test {
 protected:
  // The microphone double has no device: it returns at once, releasing its sending end.
  static audio::CaptureServices services() {
    // The second service is the real run_stt_session, so each speaker still connects to whatever
    // proxy the config names; the last two services stay value-initialised.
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
  // Binding to port 0 gets a free port from the system, and the acceptor closes when the block
  // ends. That leaves a port with no listener, so connecting to it is refused.
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  const nlohmann::json config = {{"sttProxyUrl", "http://127.0.0.1:" + std::to_string(port)}};

  // Starting succeeds although the proxy cannot be reached: the failure arrives later, as a
  // capture-stopped event with an empty payload.
  ASSERT_TRUE(controller_.start_capture(1, config).ok());
  ASSERT_TRUE(events_->wait_for("capture-stopped"));
  EXPECT_FALSE(controller_.is_recording());

  std::vector<std::string> errors;
  for (const auto& message : log_->messages())
    if (message.starts_with("ERROR"))
      errors.push_back(message);
  // One error per speaker, the Mic session's logged before the SCK one; only the first is checked
  // for the refusal text.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("ERROR Mic WS error: ")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("ERROR SCK WS error: ")) << errors[1];
  EXPECT_NE(errors[0].find("refused"), std::string::npos) << errors[0];
  EXPECT_EQ(events_->named("capture-stopped").at(0).payload_text, "{}");
  // The capture already ended by itself, so there is nothing left to stop.
  EXPECT_FALSE(controller_.stop_capture().ok());

  const auto again = controller_.start_capture(2, config);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "Capture started (mic + system audio)");
  // A second capture-stopped event shows that the new capture ran and ended the same way.
  ASSERT_TRUE(events_->wait_for("capture-stopped", 2));
}

TEST_F(CaptureWithProxyTest, BothSpeakersConnectAndTheStopEndsBoth) {
  WsTestPeer peer;
  const nlohmann::json config = {{"sttProxyUrl", peer.base_url()}, {"authToken", "t"}};
  ASSERT_TRUE(controller_.start_capture(3, config).ok());
  // Two connections, one per speaker, each of which has sent its request line.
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
  // The stop closed both connections without any error being logged.
  for (const auto& message : log_->messages())
    EXPECT_FALSE(message.starts_with("ERROR")) << message;
}

}  // namespace
}  // namespace parlevo::testing
