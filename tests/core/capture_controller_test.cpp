/*
 * Drives CaptureController on a two-thread Boost.Asio pool, with the doubles standing in for the
 * capture threads, speech-to-text sessions and echo stage. The tests check the replies and the
 * capture-started and capture-stopped events, and that a refused call changes nothing. They check
 * that stop replies before the sessions finish while stop_and_wait waits for them, and that
 * sessions failing by themselves end the capture. They also check when echo cancellation is put
 * in, and that overlapping or random calls from several threads still give one stop per start.
 */
#include <atomic>
#include <chrono>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "capture_doubles.hpp"
#include "support/recorders.hpp"

namespace parlevo::audio {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class CaptureControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::RecordingLog::install();
    // Counts the runner copies the doubles hold before any capture, so TearDown can also wait for
    // the copies made by captures that never got going.
    runner_copies_at_rest_ = doubles_.runner_copies();
  }

  // The controller detaches its capture threads: the runtime and the doubles must outlive every
  // one of them, the last started too.
  void TearDown() override {
    // The result is ignored; stopping is only needed so that the wait below can reach idle.
    if (controller_.is_recording())
      std::ignore = controller_.stop_capture();
    EXPECT_TRUE(doubles_.wait_until_idle(20s, runner_copies_at_rest_));
    // Joined only after the idle wait, so no session coroutine is still on the pool when the
    // fixture's members are destroyed.
    runtime_.join();
  }

  // Defaults: id 1 and an empty config, which reads as microphone and system audio both on.
  Expected<std::string> start(std::int64_t id = 1, const json& config = json::object()) {
    return controller_.start_capture(id, config);
  }

  boost::asio::thread_pool runtime_{2};
  testing::CaptureDoubles doubles_;
  std::shared_ptr<testing::RecordingEventSink> events_ =
      std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<testing::RecordingLog> log_;
  long runner_copies_at_rest_ = 0;
  // Declared last, so it is built after the pool, doubles and sink whose executor, services and
  // handle it takes, and destroyed before them.
  CaptureController controller_{runtime_.get_executor(), AppHandle(events_), doubles_.services(),
                                "https://stt.example.com"};
};

TEST_F(CaptureControllerTest, StartEmitsCaptureStartedBeforeItRepliesAndRecords) {
  EXPECT_FALSE(controller_.is_recording());
  auto started = start();
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(*started, "Capture started (mic + system audio)");
  // Emitted before the reply was returned.
  ASSERT_EQ(events_->names(), std::vector<std::string>{"capture-started"});
  // The payload shows both sources on, which is what an empty config reads as.
  EXPECT_EQ(events_->events()[0].payload_text, R"({"mic":true,"systemAudio":true})");
  EXPECT_TRUE(controller_.is_recording());
}

// A stop with nothing running and a second start while recording are both refused, and neither
// adds an event or changes is_recording.
TEST_F(CaptureControllerTest, RefusalsChangeNothingAndEmitNothing) {
  auto stopped = controller_.stop_capture();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "Not recording");
  EXPECT_TRUE(events_->events().empty());

  ASSERT_TRUE(start().ok());
  auto again = start(2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Already recording");
  EXPECT_EQ(events_->names(), std::vector<std::string>{"capture-started"});
  EXPECT_TRUE(controller_.is_recording());
}

TEST_F(CaptureControllerTest, StopRepliesAtOnceAndTheSessionReportsItsEndLater) {
  // The 100 ms linger keeps the stopped session running after the reply, so capture-stopped can be
  // seen to arrive later.
  doubles_.linger = [] { return 100ms; };
  ASSERT_TRUE(start().ok());
  auto stopped = controller_.stop_capture();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, "Capture stopped");
  EXPECT_FALSE(controller_.is_recording());
  EXPECT_TRUE(events_->named("capture-stopped").empty());  // sessions still closing
  ASSERT_TRUE(events_->wait_for("capture-stopped"));
  EXPECT_EQ(events_->named("capture-stopped")[0].payload_text, "{}");
  EXPECT_TRUE(doubles_.wait_until_idle(2s));
  // Once the session has ended, nothing records, so a further stop is refused.
  EXPECT_FALSE(controller_.stop_capture().ok());
}

TEST_F(CaptureControllerTest, StopAndWaitReturnsOnceTheSessionHasEndedOrItsBoundHasPassed) {
  EXPECT_TRUE(controller_.stop_and_wait(1s));  // nothing runs
  doubles_.linger = [] { return 200ms; };
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(controller_.stop_and_wait(10s));
  // Emitted before the wait returned.
  EXPECT_EQ(events_->named("capture-stopped").size(), 1u);
  EXPECT_FALSE(controller_.is_recording());

  // A 1 s linger against a 50 ms bound makes the wait time out while the session still closes. The
  // next wait, with 10 s, returns true and the count reaches two, so the timed-out wait did not
  // lose that session's end.
  doubles_.linger = [] { return 1s; };
  ASSERT_TRUE(start(2).ok());
  EXPECT_FALSE(controller_.stop_and_wait(50ms));
  EXPECT_TRUE(controller_.stop_and_wait(10s));
  EXPECT_EQ(events_->named("capture-stopped").size(), 2u);
}

// Counts its live copies in a counter they share and takes its time to go, as a session's last
// holdings may (closing a channel, releasing a connection).
class SlowToRelease {
 public:
  // Every construction, copies included, adds one to the shared counter. Every destruction sleeps
  // 100 ms before taking one off, so a wait that returns too early sees the counter above its rest
  // value.
  explicit SlowToRelease(std::shared_ptr<std::atomic<int>> copies) : copies_(std::move(copies)) {
    ++*copies_;
  }
  SlowToRelease(const SlowToRelease& other) : SlowToRelease(other.copies_) {}
  // With assignment deleted, every live object came through a counting constructor.
  SlowToRelease& operator=(const SlowToRelease&) = delete;
  ~SlowToRelease() {
    std::this_thread::sleep_for(100ms);
    --*copies_;
  }

 private:
  std::shared_ptr<std::atomic<int>> copies_;
};

// Whoever waits for the end (the process on its way out, a fuzzer's leak check) must find
// nothing of the session still held once the wait returns.
TEST_F(CaptureControllerTest, StopAndWaitReturnsOnlyOnceTheSessionHasLetGoOfWhatItHeld) {
  const auto held = std::make_shared<std::atomic<int>>(0);
  CaptureServices services = doubles_.services();
  // The wrapping lambda holds a SlowToRelease, so each copy of stt_session that the controller or
  // a session keeps is counted in held.
  services.stt_session = [run = services.stt_session, holding = SlowToRelease(held)](
                             SttSessionInputs in) { return run(std::move(in)); };
  CaptureController controller(runtime_.get_executor(), AppHandle(events_), std::move(services),
                               "https://stt.example.com");
  // Read after the controller is built, because the services it holds count as well.
  const int held_at_rest = held->load();

  ASSERT_TRUE(controller.start_capture(1, json::object()).ok());
  ASSERT_TRUE(controller.stop_and_wait(10s));
  // Back at rest means every copy the session made was destroyed, at 100 ms each, before
  // stop_and_wait returned.
  EXPECT_EQ(held->load(), held_at_rest);
}

TEST_F(CaptureControllerTest, SessionsThatFailByThemselvesEndTheCaptureAndLogInterviewerFirst) {
  doubles_.self_end_delay = 20ms;
  // Each session fails 20 ms after it starts, with "mic down" for the interviewer and "sck down"
  // for the other speaker, and no stop is ever called.
  doubles_.self_end_error = [](std::string_view speaker) {
    return std::string(speaker == interviewer_label ? "mic down" : "sck down");
  };
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(events_->wait_for("capture-stopped"));
  EXPECT_FALSE(controller_.is_recording());
  EXPECT_TRUE(doubles_.wait_until_idle(2s));  // the microphone thread saw its session end
  const auto messages = log_->messages();
  // Exactly two lines, the interviewer's first, whatever order the two sessions actually end in.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "ERROR Mic WS error: mic down");
  EXPECT_EQ(messages[1], "ERROR SCK WS error: sck down");
  // The controller cleared its recording state on its own, so a stop is refused.
  EXPECT_EQ(controller_.stop_capture().error(), "Not recording");

  // Sessions now wait for a stop again, and a new start must be accepted after the failed capture.
  doubles_.self_end_error = nullptr;
  EXPECT_TRUE(start(2).ok());
  EXPECT_TRUE(controller_.is_recording());
}

TEST_F(CaptureControllerTest, WithoutSystemAudioTheCandidateChannelIsClosedAndEmptyFromTheStart) {
  ASSERT_TRUE(start(1, {{"systemAudio", false}}).ok());
  EXPECT_EQ(events_->events()[0].payload_text, R"({"mic":true,"systemAudio":false})");
  ASSERT_TRUE(controller_.stop_capture().ok());
  ASSERT_TRUE(events_->wait_for("capture-stopped"));
  // The candidate session's first try_receive found no chunk, so no system-audio chunk ever
  // reached that channel.
  EXPECT_EQ(doubles_.candidate_audio_seen.load(), 0);
}

TEST_F(CaptureControllerTest, EchoCancellationIsPutInOnlyWhileTheSystemAudioIsCapturedToo) {
  enum class Stage { runs, fails, throws };
  struct Case {
    json config;
    Stage stage;
    bool stage_started;
    const char* logged;  // by session control; a started stage logs for itself
  };
  // The stage is started only when system audio is on and echoCancellation is not the boolean
  // false; the string "no" leaves it on. A stage that fails or throws still lets the capture
  // start, and session control logs a single "off" line with the reason.
  const Case cases[] = {
      {json::object(), Stage::runs, true, nullptr},
      {{{"echoCancellation", "no"}}, Stage::runs, true, nullptr},
      {{{"echoCancellation", false}},
       Stage::runs,
       false,
       "INFO Echo cancellation: off (turned off)"},
      {{{"systemAudio", false}},
       Stage::runs,
       false,
       "INFO Echo cancellation: off (no system audio)"},
      {json::object(), Stage::fails, true, "INFO Echo cancellation: off (no canceller)"},
      // A thread that cannot be had, as std::thread reports it: the session runs on without.
      {json::object(), Stage::throws, true,
       "INFO Echo cancellation: off (thread: Resource temporarily unavailable)"},
  };
  for (const Case& c : cases) {
    // Captured by reference in the stage double and reset for each case, so it counts only this
    // case's stage starts.
    int started = 0;
    // The stage's double passes the threads' chunks straight on to the speaker channels.
    doubles_.echo_stage = [&](boost::asio::any_io_executor, const ChunkSender& interviewer,
                              const ChunkSender& candidate,
                              const SessionActivity&) -> Expected<CaptureStageInputs> {
      ++started;
      if (c.stage == Stage::fails)
        return fail("no canceller");
      if (c.stage == Stage::throws)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
      return CaptureStageInputs{interviewer, candidate};
    };
    // Only the log lines after this case's start are counted.
    const auto lines_before = log_->messages().size();
    ASSERT_TRUE(start(1, c.config).ok()) << c.config;
    ASSERT_TRUE(controller_.stop_capture().ok());
    // The pointer difference is this case's index, so the call waits for index plus one
    // capture-stopped events, one for each case so far; the third case waits for three.
    ASSERT_TRUE(events_->wait_for("capture-stopped", &c - cases + 1)) << c.config;
    EXPECT_EQ(started, c.stage_started ? 1 : 0) << c.config;
    const auto messages = log_->messages();
    const auto offs = std::count_if(
        messages.begin() + static_cast<std::ptrdiff_t>(lines_before), messages.end(),
        [](const std::string& m) { return m.starts_with("INFO Echo cancellation:"); });
    EXPECT_EQ(offs, c.logged ? 1 : 0) << c.config;
    if (c.logged) {
      EXPECT_TRUE(log_->contains(c.logged)) << c.config;
    }
    // Each case's sessions must be gone before the next case starts, or their log lines and stage
    // starts would mix.
    EXPECT_TRUE(doubles_.wait_until_idle());
  }
}

TEST_F(CaptureControllerTest, AnOlderSessionsEndNeitherClearsNorStopsTheNewerSession) {
  // The 150 ms linger keeps the first session closing while the second starts. When the first
  // one's capture-stopped arrives, recording must still be on, and 50 ms later the counts show
  // only the newer capture's threads running.
  doubles_.linger = [] { return 150ms; };
  ASSERT_TRUE(start(1).ok());
  ASSERT_TRUE(controller_.stop_capture().ok());
  ASSERT_TRUE(start(2).ok());  // the first session is still closing
  ASSERT_TRUE(events_->wait_for("capture-stopped"));
  EXPECT_TRUE(controller_.is_recording());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(doubles_.microphones_alive->load(), 1);  // only the newer session's threads run
  EXPECT_EQ(doubles_.system_audio_alive->load(), 1);
  EXPECT_EQ(doubles_.sessions_alive.load(), 2);
  ASSERT_TRUE(controller_.stop_capture().ok());
  ASSERT_TRUE(events_->wait_for("capture-stopped", 2));
}

TEST_F(CaptureControllerTest, RandomInterleavingsSettleWithOneEndPerStartedSession) {
  // The fixed seed makes each caller's sequence of calls repeat from run to run, while the linger
  // draws from random_device, so timings still vary.
  std::mt19937 seed_source(12345);
  doubles_.linger = [] {
    thread_local std::mt19937 random(std::random_device{}());
    return std::chrono::milliseconds(std::uniform_int_distribution(0, 3)(random));
  };
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  // Four callers make 750 calls each, choosing start, stop or is_recording with equal chance and
  // sometimes pausing up to 500 µs, so starts and stops overlap with sessions that are still
  // closing.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, seed = seed_source()] {
      std::mt19937 random(seed);
      for (int i = 0; i < 750; ++i) {
        switch (random() % 3) {
          case 0:
            // The id is the loop index, so different callers reuse the same ids.
            if (start(i).ok())
              ++started;
            break;
          case 1:
            std::ignore = controller_.stop_capture();
            break;
          default:
            std::ignore = controller_.is_recording();
        }
        if (random() % 8 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
      }
    });
  }
  for (auto& caller : callers)
    caller.join();
  // The random calls may leave a capture running, and it needs one last stop before its end can be
  // awaited.
  if (controller_.is_recording()) {
    ASSERT_TRUE(controller_.stop_capture().ok());
  }
  ASSERT_TRUE(doubles_.wait_until_idle(30s));
  // Every accepted start must give exactly one capture-started and one capture-stopped, with no
  // end lost and none doubled.
  ASSERT_TRUE(events_->wait_for("capture-stopped", started.load(), 30s));
  EXPECT_EQ(events_->named("capture-started").size(), static_cast<std::size_t>(started.load()));
  EXPECT_EQ(events_->named("capture-stopped").size(), static_cast<std::size_t>(started.load()));
  EXPECT_FALSE(controller_.is_recording());
  // More than ten accepted starts shows that the interleavings actually reached the controller's
  // start path.
  EXPECT_GT(started.load(), 10);
}

}  // namespace
}  // namespace parlevo::audio
