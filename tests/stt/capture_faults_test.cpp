// One capture controller through a series of faults of the proxy, the analysis backend, the
// microphone and the sound server. After each fault the session stops cleanly, with one
// `capture-stopped`, and the next session streams.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "audio/capture/microphone_capture.hpp"
#include "audio/capture/platform/platform_audio.hpp"
#include "audio/session/capture_controller.hpp"
#include "audio/stt/analysis_call.hpp"
#include "audio/stt/proxy_connection.hpp"
#include "audio/stt/stt_session.hpp"
#include "http_test_backend.hpp"
#include "private_pulse_server.hpp"
#include "stt_harness.hpp"
#include "support/capture_threads.hpp"
#include "support/recorders.hpp"
#include "ws_test_peer.hpp"

namespace parlevo::testing {
namespace {

using namespace std::chrono_literals;
using audio::testing::PrivatePulseServer;
using audio::testing::SilentSource;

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

// Where a session's microphone audio comes from: the steady double, whose chunk size the
// network's faults choose, or the real capture thread on the test's sound server.
enum class Microphone { steady, sound_server };

// The controller keeps one microphone service for its whole life; this one follows the series.
struct SeriesMicrophone {
  explicit SeriesMicrophone(std::shared_ptr<audio::AudioDeviceLibrary> library)
      : device(std::move(library)) {}

  std::shared_ptr<std::atomic<Microphone>> source =
      std::make_shared<std::atomic<Microphone>>(Microphone::steady);
  SteadyMicrophone steady;
  audio::MicrophoneCapture device;

  void operator()(AppHandle app, audio::ChunkSender chunks, audio::SessionActivity activity) const {
    if (source->load() == Microphone::sound_server)
      device(std::move(app), std::move(chunks), std::move(activity));
    else
      steady(std::move(app), std::move(chunks), std::move(activity));
  }
};

struct Fault {
  std::string name;
  WsTestPeer::Options proxy;
  HttpTestBackend::Options backend;
  std::size_t chunk_bytes = 3200;
  // What the fault does once the session streams; the stop follows.
  std::function<void(WsTestPeer&, std::size_t interviewer)> strike;
  Microphone microphone = Microphone::steady;
  // What puts the world right once the fault's session has ended, before the next one.
  std::function<void()> recover = [] {};
};

std::string final_transcript(std::string_view text) {
  return R"({"type":"transcript","is_final":true,"text":")" + std::string(text) + R"("})";
}

TEST(CaptureFaults, AfterEachFaultTheSessionStopsCleanlyAndTheNextOneStreams) {
  // The microphone of the device faults: a source that records silence in real time, on a sound
  // server that lives through the whole series (restarted where a fault ends it).
  PrivatePulseServer sound_server({}, {SilentSource{"microphone", "Series Microphone", 16000, 1}},
                                  std::nullopt);
  auto log = RecordingLog::install();
  auto events = std::make_shared<RecordingEventSink>();
  // The program's set-up: one runtime thread runs the sound server's client and the uploads.
  boost::asio::thread_pool runtime{1};
  SeriesMicrophone microphone(audio::make_platform_audio_device_library(runtime.get_executor()));
  const auto microphone_threads = std::make_shared<CaptureThreadCount>();
  audio::CaptureController controller{
      runtime.get_executor(),
      AppHandle(events),
      {counted(microphone, microphone_threads), audio::SttSessionRunner(quick_timings()), {}, {}},
      "https://stt.parlevo.example"};
  std::size_t sessions = 0;

  // A microphone lost mid-capture is told to the page as the stream's error, and the session
  // stays as it is, connections and all, until the stop.
  const auto lose_microphone = [&](const std::function<void()>& lose, WsTestPeer& proxy,
                                   std::size_t interviewer) {
    const std::size_t errors_before = events->named("capture-error").size();
    lose();
    ASSERT_TRUE(events->wait_for("capture-error", errors_before + 1)) << sound_server.daemon_log();
    std::string description;
    for (const auto& message : log->messages())
      if (message.starts_with("ERROR Mic stream error: "))
        description = message.substr(std::string_view("ERROR Mic stream error: ").size());
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(events->named("capture-error").back().payload["error"], "Mic: " + description);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(controller.is_recording());
    EXPECT_EQ(events->named("capture-stopped").size(), sessions - 1);
    const WsPeerConnection connection = proxy.connection(interviewer);
    EXPECT_FALSE(connection.close_received || connection.ended);
  };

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
      // The device's faults; the microphone comes back with a fresh start of the sound server.
      {"microphone removed",
       {},
       {},
       3200,
       [&](WsTestPeer& proxy, std::size_t interviewer) {
         lose_microphone([&] { sound_server.unplug("microphone"); }, proxy, interviewer);
       },
       Microphone::sound_server,
       [&] { sound_server.restart(); }},
      {"sound server killed",
       {},
       {},
       3200,
       [&](WsTestPeer& proxy, std::size_t interviewer) {
         lose_microphone([&] { sound_server.kill(); }, proxy, interviewer);
       },
       Microphone::sound_server,
       [&] { sound_server.restart(); }},
  };

  // Runs one session against `proxy` and `backend`; `strike` runs once it streams (or at once
  // when the proxy never answers the upgrade).
  const auto run_session = [&](WsTestPeer& proxy, HttpTestBackend& backend,
                               const std::function<void(WsTestPeer&, std::size_t)>& strike,
                               bool expect_audio, bool expect_prompt_stop,
                               std::chrono::milliseconds stop_bound =
                                   audio::proxy_close_bound + 500ms) {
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
      // A stuck send is abandoned at once; a proxy that reads but does not answer the Close is
      // given the closing bound, and a transcript on its way to the backend the call's bound.
      EXPECT_LT(std::chrono::steady_clock::now() - stopped, stop_bound);
    }
  };

  std::size_t device_sessions = 0;
  std::size_t device_faults = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    microphone.source->store(fault.microphone);
    const bool on_device = fault.microphone == Microphone::sound_server;
    {
      WsTestPeer proxy(fault.proxy);
      HttpTestBackend backend(fault.backend);
      microphone.steady.chunk_bytes->store(fault.chunk_bytes);
      const bool upgraded = fault.proxy.upgrade == WsTestPeer::Upgrade::accept;
      const bool backend_holds_a_transcript =
          fault.backend.answer == HttpTestBackend::Answer::never;
      run_session(proxy, backend, fault.strike, upgraded && fault.proxy.reads, upgraded,
                  backend_holds_a_transcript ? audio::analysis_call_bound + 500ms
                                             : audio::proxy_close_bound + 500ms);
    }
    fault.recover();
    device_sessions += on_device;
    device_faults += on_device;
    // The program carries on: no session left over, and the next one streams, from the same
    // microphone.
    EXPECT_FALSE(controller.is_recording());
    EXPECT_EQ(events->named("capture-stopped").size(), sessions);
    WsTestPeer healthy;
    HttpTestBackend backend;
    microphone.steady.chunk_bytes->store(3200);
    run_session(
        healthy, backend,
        [&](WsTestPeer& proxy, std::size_t interviewer) {
          proxy.send_text(final_transcript("next"), interviewer);
          EXPECT_TRUE(backend.wait_for_requests(1));
        },
        true, true);
    device_sessions += on_device;
    EXPECT_EQ(events->named("capture-stopped").size(), sessions);
    // Every session on the device opened its microphone, the one after a lost microphone or a
    // restarted sound server too, and only the faults were told as errors.
    EXPECT_EQ(events->named("mic-started").size(), device_sessions);
    const auto errors = events->named("capture-error");
    // A stopped session's microphone thread, on its way out while the next session already runs,
    // does not tell that session of its stream's end.
    EXPECT_EQ(errors.size(), device_faults);
    for (const auto& error : errors)
      EXPECT_TRUE(error.payload["error"].get<std::string>().starts_with("Mic: "))
          << error.payload_text;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->named("capture-stopped").size(), sessions);
  // No microphone thread is left behind. (Not awaited between sessions: the next session starts
  // while the last one's thread may still be on its way out, as when the user starts again at
  // once.)
  EXPECT_TRUE(microphone_threads->wait_until_none(5s));
}

}  // namespace
}  // namespace parlevo::testing
