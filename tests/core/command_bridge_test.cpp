/*
 * Tests how a command's integer argument is decoded, and how CommandBridge dispatches named
 * commands to the capture controller, the device listing and the built-in operations. The bridge
 * replies through a callback, so the fixture turns each call into a blocking one with a promise.
 * Capture runs on a two-thread pool against capture doubles. The device listing runs on its own
 * one-thread pool, and a built-in operation passes only if the grant names it exactly. The
 * fixture's members are declared in an order that lets TearDown stop capture and wait for idle
 * threads before anything they use is destroyed.
 */
#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "capture_doubles.hpp"
#include "lib/command_bridge.hpp"
#include "lib/operations/event_module.hpp"
#include "support/recorders.hpp"

namespace parlevo {
namespace {

using nlohmann::json;

// Every refusal of interviewId starts with this text, followed by the decoder's reason.
constexpr auto start_prefix = "invalid args `interviewId` for command `start_capture`: ";

struct DecodeCase {
  const char* arguments;
  std::string expected;  // empty: accepted
};

// The whole signed 64-bit range is accepted and keys the decoder does not look for are ignored;
// strings, floats, null, a value one past the maximum, a missing key and a key that differs only
// in case are each refused with their own reason.
TEST(ArgumentDecoding, InterviewIdMustBeASigned64BitInteger) {
  const std::string prefix = start_prefix;
  const DecodeCase cases[] = {
      {R"({"interviewId": 42, "config": {}})", ""},
      {R"({"interviewId": -5, "config": null})", ""},
      {R"({"interviewId": 9223372036854775807, "config": 1})", ""},
      {R"({"interviewId": -9223372036854775808, "config": 1})", ""},
      {R"({"interviewId": 42, "config": {}, "extra": [1, 2]})", ""},
      {R"({"interviewId": "42", "config": {}})",
       prefix + R"(invalid type: string "42", expected i64)"},
      {R"({"interviewId": 4.5, "config": {}})",
       prefix + "invalid type: floating point `4.5`, expected i64"},
      {R"({"interviewId": 9223372036854775808, "config": {}})",
       prefix + "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"interviewId": null, "config": {}})", prefix + "invalid type: null, expected i64"},
      {R"({"config": {}})", prefix + "command start_capture missing required key interviewId"},
      {R"({"interviewid": 1, "config": {}})",
       prefix + "command start_capture missing required key interviewId"},
  };
  for (const auto& c : cases) {
    const auto decoded =
        decode_int64_argument(json::parse(c.arguments), "start_capture", "interviewId");
    // An accepted case is compared as an empty string, the table's mark for success.
    EXPECT_EQ(decoded.ok() ? "" : decoded.error(), c.expected) << c.arguments;
  }
}

TEST(ArgumentDecoding, RawBytesCarryNoNamedValue) {
  // A bytes payload has no keys, so the decoder cannot find interviewId and says the call used
  // bytes.
  const auto decoded =
      decode_int64_argument(std::vector<std::uint8_t>{1, 2}, "start_capture", "interviewId");
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(),
            std::string(start_prefix) +
                "command start_capture expected a value for key interviewId but the IPC call "
                "used a bytes payload");
}

class CommandBridgeTest : public ::testing::Test {
 protected:
  // Installs the event module, which serves the event| operations that grant_ allows.
  CommandBridgeTest() { operations_.install(std::make_shared<EventModule>(hub_)); }

  // The controller detaches its capture threads: the runtime and the doubles must outlive every
  // one of them, the last started too.
  void TearDown() override {
    // A test that left a capture running stops it, so the detached capture threads can end.
    if (controller_.is_recording())
      std::ignore = controller_.stop_capture();
    // Waits up to 20 s for the doubles to go idle and for the runner copies to fall back to the
    // count taken when the fixture was built.
    EXPECT_TRUE(doubles_.wait_until_idle(std::chrono::seconds(20), runner_copies_at_rest_));
    // The pool is joined only after the capture threads are idle, so no work still runs on it
    // while members are destroyed.
    runtime_.join();
  }

  // Blocks on a promise until the bridge's callback fires, which may happen on another thread, and
  // returns that reply.
  CommandReply call(std::string_view name, CallArguments arguments = json::object()) {
    std::promise<CommandReply> replied;
    bridge_.call(name, std::move(arguments),
                 [&replied](CommandReply reply) { replied.set_value(std::move(reply)); });
    return replied.get_future().get();
  }

  static void expect_error(const CommandReply& reply, std::string_view text) {
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, json(text));
  }

  // Declared first, so it is destroyed last, after every member that posts work to it.
  boost::asio::thread_pool runtime_{2};
  testing::CaptureDoubles doubles_;
  std::shared_ptr<testing::RecordingEventSink> sink_ =
      std::make_shared<testing::RecordingEventSink>();
  EventHub hub_{"main"};
  ShellOperations operations_{AppHandle(sink_)};
  audio::CaptureController controller_{runtime_.get_executor(), AppHandle(sink_),
                                       doubles_.services(), "https://stt.example.com"};
  // Read after controller_ is built, since members start in declaration order, so the copies the
  // controller holds count as at rest.
  const long runner_copies_at_rest_ = doubles_.runner_copies();
  Grant grant_{"main", {"event|listen", "event|unlisten", "event|emit", "window|inner_size"}};
  // The device listing's double: an empty list, or, while `listing_held` is set, once the test
  // lets it go.
  std::shared_future<void> listing_held;
  // The listing runs on this separate pool, so a held listing does not tie up runtime_.
  boost::asio::thread_pool device_queries_{1};
  CommandBridge bridge_{runtime_.get_executor(),
                        {controller_,
                         [this] {
                           // With no future set, the listing answers at once; with one set, it
                           // waits up to 5 s for the test's release.
                           if (listing_held.valid())
                             listing_held.wait_for(std::chrono::seconds(5));
                           return Expected<json>(json::array());
                         },
                         device_queries_.get_executor()},
                        grant_,
                        operations_};
};

TEST_F(CommandBridgeTest, TheDeviceListingRepliesLaterWithoutHoldingTheCaller) {
  std::promise<void> release;
  listing_held = release.get_future().share();
  std::promise<CommandReply> replied;
  auto reply = replied.get_future();
  // The call returns while the listing still waits, because the listing runs on device_queries_
  // and replies later through the callback.
  bridge_.call("list_audio_devices", json::object(),
               [&replied](CommandReply listed) { replied.set_value(std::move(listed)); });
  // The caller (the window's thread) is back while the listing still waits for the server.
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Releasing lets the listing finish, and its empty array reaches the callback.
  release.set_value();
  EXPECT_EQ(reply.get().value, json::array());
}

TEST_F(CommandBridgeTest, NamesAreMatchedExactly) {
  // Wrong case, camel case, a trailing space, the empty name and a module name with no operation
  // are all unknown commands.
  for (const char* name : {"Start_Capture", "startCapture", "start_capture ", "", "log"}) {
    expect_error(call(name), fmt::format("Command {} not found", name));
  }
  // A refused command emits no event.
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(CommandBridgeTest, BuiltInOperationsPassOnlyWhenGranted) {
  // Module names are checked against the grant, and the match keeps case, so Event|listen is
  // refused even though event|listen is granted.
  for (const char* name : {"window|set_size", "log|log", "fs|read_file", "Event|listen"})
    expect_error(call(name, json{{"event", "x"}}),
                 fmt::format("Command {} not allowed by ACL", name));
  const auto listened = call("event|listen", json{{"event", "capture-started"}, {"handler", 1}});
  EXPECT_TRUE(listened.ok);
  EXPECT_FALSE(call("window|inner_size").ok);  // granted, but not served in this version
}

TEST_F(CommandBridgeTest, ARefusedStartChangesNothingAndEmitsNothing) {
  // A bad id, a missing config and a bytes payload are each refused; afterwards the status still
  // says not recording and no event was sent.
  expect_error(call("start_capture", json{{"interviewId", "42"}, {"config", {}}}),
               std::string(start_prefix) + R"(invalid type: string "42", expected i64)");
  expect_error(call("start_capture", json{{"interviewId", 1}}),
               "invalid args `config` for command `start_capture`: command start_capture missing "
               "required key config");
  expect_error(call("start_capture", std::vector<std::uint8_t>{1}),
               std::string(start_prefix) +
                   "command start_capture expected a value for key interviewId but the IPC call "
                   "used a bytes payload");
  EXPECT_EQ(call("get_capture_status").value, json({{"isRecording", false}}));
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(CommandBridgeTest, ASessionRunsFromStartToStop) {
  // The start accepts null, a number or an object as config.
  for (const json& config : {json(nullptr), json(5), json::object()}) {
    const auto started = call("start_capture", json{{"interviewId", -5}, {"config", config}});
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_EQ(started.value, json("Capture started (mic + system audio)"));
    EXPECT_EQ(call("get_capture_status").value, json({{"isRecording", true}}));
    // A second start while recording is refused.
    expect_error(call("start_capture", json{{"interviewId", 1}, {"config", {}}}),
                 "Already recording");
    // stop_capture ignores its arguments, even an empty bytes payload, and get_capture_status
    // ignores an extra key.
    EXPECT_EQ(call("stop_capture", std::vector<std::uint8_t>{}).value, json("Capture stopped"));
    EXPECT_EQ(call("get_capture_status", json{{"extra", 1}}).value, json({{"isRecording", false}}));
  }
  // After the last stop there is nothing to stop.
  expect_error(call("stop_capture"), "Not recording");
  // listing_held was never set here, so the listing answers at once with an empty array.
  EXPECT_EQ(call("list_audio_devices").value, json::array());
}

}  // namespace
}  // namespace parlevo
