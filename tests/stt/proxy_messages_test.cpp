// What each proxy message asks for: log line, event and forwarding; and the transcript's
// timestamp.

#include <chrono>
#include <optional>

#include <ostream>

#include <gtest/gtest.h>

#include "audio/stt/proxy_messages.hpp"
#include "audio/stt/transcript_timestamp.hpp"

namespace parlevo::audio {
namespace {

using namespace std::chrono;
using logging::Level;

// 2025-03-01T12:00:00.250 UTC
constexpr sys_days march_first = year{2025} / March / 1;
// Passed to every interpretation as the current time, so the timestamps in the expected payloads
// are fixed; the 250 ms shows a fractional second.
const system_clock::time_point quarter_past_noon = march_first + hours(12) + milliseconds(250);

// One row of the table. A level of nullopt means no log line is expected, and then log is not
// looked at.
struct MessageCase {
  std::string name;
  std::string text;
  std::optional<Level> level;
  std::string log;
  std::string event;    // empty: no event
  std::string payload;  // the event's payload as written
  bool forwarded = false;
};

// Lets gtest name a failing row by its name rather than dumping its bytes.
void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << c.name;
}

// A message that gives nothing at all.
MessageCase ignored(std::string name, std::string text) {
  return {std::move(name), std::move(text), std::nullopt, "", "", "", false};
}

class ProxyMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ProxyMessage, GivesItsLogLineEventAndForwarding) {
  const MessageCase& expected = GetParam();
  // Every table row uses the interviewer label, which the warnings below quote.
  const ProxyMessageOutcome outcome =
      interpret_proxy_message(expected.text, "interviewer", quarter_past_noon);

  ASSERT_EQ(outcome.log.has_value(), expected.level.has_value());
  if (expected.level) {
    EXPECT_EQ(outcome.log->level, *expected.level);
    // Log text is compared whole. In the control-character rows each such byte, DEL included,
    // becomes one '?', while the arrow, not being a control character, stays.
    EXPECT_EQ(outcome.log->text, expected.log);
  }
  ASSERT_EQ(outcome.event.has_value(), !expected.event.empty());
  if (outcome.event) {
    EXPECT_EQ(outcome.event->name, expected.event);
    // dump() writes object keys in sorted order. That is why the expected payloads list them
    // alphabetically whatever order the proxy sent, as in SwitchWithBoth.
    EXPECT_EQ(outcome.event->payload.dump(), expected.payload);
  }
  // In the table only transcript events are forwarded; errors and provider switches give an event
  // but no forwarding.
  EXPECT_EQ(outcome.forward_transcript, expected.forwarded);
}

// The shared end of every transcript payload: the speaker label, the text, and quarter_past_noon
// written with its 250 ms and a +00:00 offset.
const std::string noon_chunk_tail =
    R"("speaker":"interviewer","text":"Hello there","timestamp":"2025-03-01T12:00:00.250+00:00"})";

// A transcript needs is_final to be the boolean true and text to be a non-empty string, and the
// type must match exactly, so "Transcript" is ignored. Confidence becomes a double, so 1 is
// written 1.0, and a missing or non-numeric one gives 0.9. The provider is copied whatever its
// JSON type, null when absent, and other members such as words are dropped. In
// LongLineBreakingMessage the quoted message stops after 120 characters plus "...": the 41 before
// the padding, with \r\n counted as two '?', leave 79 x's.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyMessage,
    ::testing::Values(
        // Transcripts
        MessageCase{"FinalWithTextOnly",
                    R"({"type":"transcript","is_final":true,"text":"Hello there"})", std::nullopt,
                    "", "transcript", R"({"confidence":0.9,"provider":null,)" + noon_chunk_tail,
                    true},
        MessageCase{"FinalWithIntegerConfidence",
                    R"({"type":"transcript","is_final":true,"text":"Hello there","confidence":1,)"
                    R"("provider":"deepgram","words":[1,2]})",
                    std::nullopt, "", "transcript",
                    R"({"confidence":1.0,"provider":"deepgram",)" + noon_chunk_tail, true},
        MessageCase{"FinalWithOddMembers",
                    R"({"type":"transcript","is_final":true,"text":"Hello there",)"
                    R"("confidence":"high","provider":{"name":"x","id":2}})",
                    std::nullopt, "", "transcript",
                    R"({"confidence":0.9,"provider":{"id":2,"name":"x"},)" + noon_chunk_tail, true},
        MessageCase{"FinalWithFractionalConfidence",
                    R"({"type":"transcript","is_final":true,"text":"Hello there",)"
                    R"("confidence":0.875,"provider":7})",
                    std::nullopt, "", "transcript",
                    R"({"confidence":0.875,"provider":7,)" + noon_chunk_tail, true},
        ignored("Interim", R"({"type":"transcript","is_final":false,"text":"Hello"})"),
        ignored("FinalAsString", R"({"type":"transcript","is_final":"true","text":"Hello"})"),
        ignored("FinalAsNumber", R"({"type":"transcript","is_final":1,"text":"Hello"})"),
        ignored("FinalNull", R"({"type":"transcript","is_final":null,"text":"Hello"})"),
        ignored("FinalAbsent", R"({"type":"transcript","text":"Hello"})"),
        ignored("EmptyText", R"({"type":"transcript","is_final":true,"text":""})"),
        ignored("TextNotAString", R"({"type":"transcript","is_final":true,"text":5})"),
        ignored("TextAbsent", R"({"type":"transcript","is_final":true})"),
        ignored("CapitalT", R"({"type":"Transcript","is_final":true,"text":"Hello"})"),
        // Errors
        MessageCase{"ErrorWithoutMessage", R"({"type":"error"})", Level::error,
                    "STT proxy error: unknown", "capture-error", R"({"type":"error"})", false},
        MessageCase{"ErrorWithMessage", R"({"type":"error","message":"quota exceeded","code":429})",
                    Level::error, "STT proxy error: quota exceeded", "capture-error",
                    R"({"code":429,"message":"quota exceeded","type":"error"})", false},
        MessageCase{"ErrorWithNonStringMessage", R"({"type":"error","message":["a"]})",
                    Level::error, "STT proxy error: unknown", "capture-error",
                    R"({"message":["a"],"type":"error"})", false},
        // Provider changes
        MessageCase{"SwitchWithFromOnly", R"({"type":"provider_switch","from":"deepgram"})",
                    Level::warn, "STT provider failover: deepgram \u2192 ?", "provider-switch",
                    R"({"from":"deepgram","type":"provider_switch"})", false},
        MessageCase{
            "SwitchWithBoth",
            R"({"to":"assemblyai","type":"provider_switch","from":"deepgram","why":1.5})",
            Level::warn, "STT provider failover: deepgram \u2192 assemblyai", "provider-switch",
            R"({"from":"deepgram","to":"assemblyai","type":"provider_switch","why":1.5})", false},
        MessageCase{"SwitchWithNeither", R"({"type":"provider_switch","from":3})", Level::warn,
                    "STT provider failover: ? \u2192 ?", "provider-switch",
                    R"({"from":3,"type":"provider_switch"})", false},
        // Connection confirmations
        MessageCase{"Connected", R"({"type":"connected","provider":"deepgram"})", Level::info,
                    "STT proxy confirmed connection: provider=deepgram", "", "", false},
        MessageCase{"ConnectedWithoutProvider", R"({"type":"connected","provider":null})",
                    Level::info, "STT proxy confirmed connection: provider=?", "", "", false},
        // Everything else is ignored
        ignored("UnknownType", R"({"type":"metadata","provider":"deepgram"})"),
        ignored("TypeNotAString", R"({"type":1})"),
        ignored("NoType", R"({"is_final":true,"text":"Hello"})"),
        ignored("NotAnObject", R"(["transcript"])"), ignored("NotJson", "transcript: Hello"),
        ignored("TruncatedJson", R"({"type":"error")"), ignored("Empty", ""),
        // Well-formed messages that cannot be taken are named in a warning, cut short and
        // without control characters.
        MessageCase{"ConfidenceBeyondDouble",
                    R"({"type":"transcript","is_final":true,"text":"Hi","confidence":1e999})",
                    Level::warn,
                    R"(STT proxy message ignored for interviewer (a number out of range): )"
                    R"({"type":"transcript","is_final":true,"text":"Hi","confidence":1e999})",
                    "", "", false},
        MessageCase{
            "LongLineBreakingMessage",
            "{\"type\":\"transcript\",\r\n\"n\":-1e400,\"pad\":\"" + std::string(300, 'x') + "\"}",
            Level::warn,
            "STT proxy message ignored for interviewer (a number out of range): "
            "{\"type\":\"transcript\",??\"n\":-1e400,\"pad\":\"" +
                std::string(120 - 41, 'x') + "...",
            "", "", false},
        // Text from the proxy goes into log lines with its control characters replaced, so
        // that it cannot forge a line of its own; the page gets it as it was sent.
        MessageCase{
            "ErrorWithALineOfItsOwn",
            R"({"type":"error","message":"quota\r\n[2025-03-01][12:00:00][INFO][t] forged"})",
            Level::error, "STT proxy error: quota??[2025-03-01][12:00:00][INFO][t] forged",
            "capture-error",
            R"({"message":"quota\r\n[2025-03-01][12:00:00][INFO][t] forged","type":"error"})",
            false},
        MessageCase{"SwitchWithControlCharacters",
                    R"({"type":"provider_switch","from":"deep\u0000gram","to":"assembly\u001b[2Jai)"
                    "\x7f\"}",
                    Level::warn, "STT provider failover: deep?gram \u2192 assembly?[2Jai?",
                    "provider-switch",
                    R"({"from":"deep\u0000gram","to":"assembly\u001b[2Jai)"
                    "\x7f"
                    R"(","type":"provider_switch"})",
                    false},
        MessageCase{
            "ConnectedWithControlCharacters",
            R"({"type":"connected","provider":"deepgram\n[2025-03-01][12:00:00][ERROR][t] x\t"})",
            Level::info,
            "STT proxy confirmed connection: provider=deepgram?[2025-03-01][12:00:00][ERROR][t] x?",
            "", "", false}),
    [](const auto& info) { return info.param.name; });

// The object is one level and each '[' adds one, so depth brackets give a message nested depth + 1
// deep; the matching ']' keep it well-formed.
std::string nested_error(int depth) {
  return R"({"type":"error","deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(ProxyMessageDepth, DeeplyNestedMessagesAreRefusedWithAWarning) {
  // The object itself is one level, so this is the deepest message still handled.
  EXPECT_TRUE(
      interpret_proxy_message(nested_error(max_proxy_message_depth), "candidate", quarter_past_noon)
          .event.has_value());
  // One level past the limit, and a million levels far past it; both must give a warning and no
  // event.
  for (const int depth : {max_proxy_message_depth + 1, 1'000'000}) {
    const auto outcome =
        interpret_proxy_message(nested_error(depth), "candidate", quarter_past_noon);
    EXPECT_FALSE(outcome.event.has_value());
    ASSERT_TRUE(outcome.log.has_value());
    EXPECT_EQ(outcome.log->level, Level::warn);
    EXPECT_TRUE(outcome.log->text.starts_with(
        R"(STT proxy message ignored for candidate (nested too deeply): {"type":"error","deep":[[[)"))
        << outcome.log->text;
    // The quoted message is cut short, so even a million brackets yield a line under 200
    // characters.
    EXPECT_LT(outcome.log->text.size(), 200u);
  }
}

TEST(TranscriptChunk, CarriesTheSpeakerLabel) {
  const auto outcome = interpret_proxy_message(
      R"({"type":"transcript","is_final":true,"text":"Hi"})", "candidate", quarter_past_noon);
  ASSERT_TRUE(outcome.event);
  // The speaker comes from the label passed in, since the message itself names none.
  EXPECT_EQ(outcome.event->payload["speaker"], "candidate");
}

// The fraction is written in groups of three digits, the fewest that are exact: 250 ms gives .250,
// 120500 µs keeps .120500 rather than .1205, and 1 ns needs nine digits. A whole second gets no
// fraction at all. The offset is always +00:00 rather than Z, and twelve hours after noon rolls
// over into the next day.
TEST(TranscriptTimestamp, WritesTheShortestExactFractionAndANumericOffset) {
  const system_clock::time_point noon = march_first + hours(12);
  const struct {
    system_clock::duration after_noon;
    std::string text;
  } cases[] = {
      {milliseconds(250), "2025-03-01T12:00:00.250+00:00"},
      {seconds(0), "2025-03-01T12:00:00+00:00"},
      {hours(11) + minutes(59) + seconds(59), "2025-03-01T23:59:59+00:00"},
      {milliseconds(1), "2025-03-01T12:00:00.001+00:00"},
      {microseconds(120500), "2025-03-01T12:00:00.120500+00:00"},
      {microseconds(1), "2025-03-01T12:00:00.000001+00:00"},
      {nanoseconds(1), "2025-03-01T12:00:00.000000001+00:00"},
      {nanoseconds(999'999'999), "2025-03-01T12:00:00.999999999+00:00"},
      {hours(12), "2025-03-02T00:00:00+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_transcript_timestamp(noon + c.after_noon), c.text);
}

}  // namespace
}  // namespace parlevo::audio
