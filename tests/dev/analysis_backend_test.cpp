/*
 * Exercises the analysis backend, from its parsing helpers up to the running HTTP service. The
 * first groups call the free functions directly: raw_object_members splits a body into members
 * whose values keep their exact text, the RFC 3339 reader and writer convert times,
 * parse_chunk_submission turns a body into fields or throws InvalidSubmission, and the word,
 * filler and question counts feed interview_figures. BackendServerTest runs a BackendService over
 * a SQLite file in a temporary folder, behind an HttpServer on a loopback port that the system
 * chooses. It drives the service with blocking requests that carry both keys unless a case removes
 * them. What the service prints goes to a temporary file so that tests can read it back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "analysis_backend/backend_service.hpp"
#include "analysis_backend/chunk_submission.hpp"
#include "analysis_backend/http_server.hpp"
#include "analysis_backend/interview_figures.hpp"
#include "analysis_backend/raw_json.hpp"
#include "analysis_backend/rfc3339.hpp"
#include "common/console_log.hpp"
#include "loopback_clients.hpp"

namespace parlevo::dev {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using testing::ContextThread;
using testing::Headers;
using testing::http_request;
using testing::TemporaryFolder;

// start() hands both keys to BackendService and keys() sends them back; each key case tests one of
// them against these exact values.
constexpr const char* kAnonKey = "anon-0123456789";
constexpr const char* kInternalKey = "internal-9876543210";
constexpr const char* kAllowedOrigin = "http://127.0.0.1:3000";

// Splices both values in as raw text, not JSON-encoded. Callers can therefore pass a quoted
// string, a fraction or even a second member as interview_id. With the defaults the body is the
// chunk under chunk followed by interviewId 42.
std::string body_with(const std::string& chunk, const std::string& interview_id = "42") {
  return R"({"chunk":)" + chunk + R"(,"interviewId":)" + interview_id + "}";
}

// A valid chunk whose members are in alphabetical order; chunk_with and the stored-chunk tests
// build on it.
const std::string kChunk =
    R"({"confidence":0.9,"provider":"local","speaker":"interviewer","text":"hello there",)"
    R"("timestamp":"2025-03-01T12:00:00.250+00:00"})";

// --- Raw JSON members -----------------------------------------------------------------------

TEST(RawJson, KeepsEachValueExactlyAsWritten) {
  // The first value nests braces and an escaped quote inside a string, so the split must track
  // strings and escapes rather than count braces. Spacing around keys and values is dropped, while
  // 2.50 keeps its trailing zero.
  const std::string text =
      R"( { "chunk" : {"a":"}\"{","b":[1,{"c":2.50}]} , "interviewId":-5,"x":null } )";
  const auto members = raw_object_members(text);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "chunk");
  EXPECT_EQ((*members)[0].value, R"({"a":"}\"{","b":[1,{"c":2.50}]})");
  EXPECT_EQ((*members)[1].key, "interviewId");
  EXPECT_EQ((*members)[1].value, "-5");
  EXPECT_EQ((*members)[2].value, "null");
}

TEST(RawJson, DecodesEscapedKeys) {
  // The key is compared after its escape is decoded, so the escaped spelling still names chunk.
  const auto members = raw_object_members(R"({"\u0063hunk":1})");
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)[0].key, "chunk");
}

TEST(RawJson, RefusesWhatIsNotOneObject) {
  // Covers empty text, an array, a bare number, two objects back to back, a member with no value
  // and an unclosed object; each must give no result at all rather than a partial list.
  for (const char* text : {"", "[]", "42", R"({"a":1} {"b":2})", R"({"a":})", R"({"a":1)"}) {
    EXPECT_FALSE(raw_object_members(text)) << text;
  }
}

// --- RFC 3339 -------------------------------------------------------------------------------

TEST(Rfc3339, ReadsTheFormsThatDescribeOneInstant) {
  using namespace std::chrono;
  // Every form below names the same instant. They use Z or z for zero offset, a two-digit
  // fraction, and offsets that shift back to 12:00 UTC (14:30 at +02:30, 11:00 at -01:00). Nine
  // fractional digits are cut to milliseconds, so .250999999 still reads as 250 ms.
  const auto expected = sys_days(2025y / March / 1) + 12h + 250ms;
  for (const char* text :
       {"2025-03-01T12:00:00.250+00:00", "2025-03-01T12:00:00.25Z", "2025-03-01t12:00:00.250z",
        "2025-03-01T14:30:00.250+02:30", "2025-03-01T11:00:00.250-01:00",
        "2025-03-01T12:00:00.250999999+00:00"}) {
    EXPECT_EQ(parse_rfc3339(text), expected) << text;
  }
  // Without a fraction the time is read as whole seconds.
  EXPECT_EQ(parse_rfc3339("2025-03-01T12:00:00+00:00"), sys_days(2025y / March / 1) + 12h);
}

TEST(Rfc3339, RefusesMalformedTimes) {
  // Refused: a date alone, a time without an offset, a space in place of T, a day past the end of
  // its month, hour 24, minute 60, a dot with no digits, an offset without its colon, trailing
  // text and a plain word.
  for (const char* text :
       {"", "2025-03-01", "2025-03-01T12:00:00", "2025-03-01 12:00:00Z", "2025-02-30T12:00:00Z",
        "2025-03-01T24:00:00Z", "2025-03-01T12:60:00Z", "2025-03-01T12:00:00.Z",
        "2025-03-01T12:00:00+0000", "2025-03-01T12:00:00Z trailing", "yesterday"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(Rfc3339, FormatsWithMillisecondsAndANumericOffset) {
  using namespace std::chrono;
  // Five milliseconds is written with three digits, .005, and the zero offset as +00:00 rather
  // than Z.
  EXPECT_EQ(format_rfc3339(sys_days(2025y / March / 1) + 12h + 5ms),
            "2025-03-01T12:00:00.005+00:00");
}

// --- Checking a submission ------------------------------------------------------------------

TEST(ChunkSubmission, KeepsTheChunkTextAndReadsItsFields) {
  // Spacing, a 1.0, an escape, a null provider and an unknown extra member must all survive
  // unchanged in chunk_json, while text is given back decoded.
  const std::string chunk =
      R"({ "confidence": 1.0, "provider": null, "speaker": "candidate", "text": "Caf\u00e9",)"
      R"( "timestamp": "2025-03-01T12:00:00+00:00", "extra": [1, 2] })";
  const auto submission = parse_chunk_submission(body_with(chunk, "-5"));
  EXPECT_EQ(submission.chunk_json, chunk);
  EXPECT_EQ(submission.interview_id, -5);
  EXPECT_EQ(submission.speaker, "candidate");
  EXPECT_EQ(submission.text, "Café");
}

// Both ends of int64_t are accepted; one past the maximum is refused in the InvalidBody list with
// a 64-bit reason.
TEST(ChunkSubmission, TakesTheWholeSigned64BitRange) {
  EXPECT_EQ(parse_chunk_submission(body_with(kChunk, "9223372036854775807")).interview_id,
            INT64_MAX);
  EXPECT_EQ(parse_chunk_submission(body_with(kChunk, "-9223372036854775808")).interview_id,
            INT64_MIN);
}

// One refused body: name labels the generated test, and reason_contains is a piece of text that
// must appear in the exception's message.
struct InvalidBody {
  const char* name;
  std::string body;
  const char* reason_contains;

  friend void PrintTo(const InvalidBody& c, std::ostream* out) { *out << c.name; }
};

// Starts from kChunk. An empty replacement_member removes member_name; otherwise member_name is
// replaced by replacement_member parsed as JSON, so the replacement must itself be valid JSON,
// such as a quoted string. dump() rewrites the chunk compactly, so bodies built here never test
// byte preservation.
std::string chunk_with(const std::string& replacement_member, const std::string& member_name) {
  json chunk = json::parse(kChunk);
  if (replacement_member.empty()) {
    chunk.erase(member_name);
    return chunk.dump();
  }
  chunk[member_name] = json::parse(replacement_member);
  return chunk.dump();
}

class InvalidSubmissions : public ::testing::TestWithParam<InvalidBody> {};

// parse_chunk_submission must throw InvalidSubmission. Reaching FAIL means the body was accepted,
// and an exception of any other type escapes the catch and fails the test as well.
TEST_P(InvalidSubmissions, AreRefusedWithAReason) {
  try {
    parse_chunk_submission(GetParam().body);
    FAIL() << "accepted: " << GetParam().body;
  } catch (const InvalidSubmission& invalid) {
    EXPECT_NE(std::string(invalid.what()).find(GetParam().reason_contains), std::string::npos)
        << invalid.what();
  }
}

// interview_id_twice relies on body_with splicing raw text: passing 1,"interviewId":2 yields a
// body with the key written twice. speaker_twice does the same inside the chunk.
INSTANTIATE_TEST_SUITE_P(
    Bodies, InvalidSubmissions,
    ::testing::Values(
        InvalidBody{"not_json", "{chunk:1}", "not valid JSON"},
        InvalidBody{"array", "[]", "must be a JSON object"},
        InvalidBody{"no_chunk", R"({"interviewId":42})", "chunk is missing"},
        InvalidBody{"no_interview_id", R"({"chunk":)" + kChunk + "}", "interviewId is missing"},
        InvalidBody{"interview_id_text", body_with(kChunk, R"("42")"),
                    "interviewId must be an integer"},
        InvalidBody{"interview_id_fraction", body_with(kChunk, "4.5"),
                    "interviewId must be an integer"},
        InvalidBody{"interview_id_too_big", body_with(kChunk, "9223372036854775808"), "64-bit"},
        InvalidBody{"interview_id_twice", body_with(kChunk, R"(1,"interviewId":2)"), "twice"},
        InvalidBody{"chunk_not_object", body_with(R"("hello")"), "chunk must be a JSON object"},
        InvalidBody{"no_confidence", body_with(chunk_with("", "confidence")), "chunk.confidence"},
        InvalidBody{"confidence_text", body_with(chunk_with(R"("0.9")", "confidence")),
                    "chunk.confidence"},
        InvalidBody{"no_provider", body_with(chunk_with("", "provider")), "chunk.provider"},
        InvalidBody{"no_speaker", body_with(chunk_with("", "speaker")), "chunk.speaker"},
        InvalidBody{"unknown_speaker", body_with(chunk_with(R"("boss")", "speaker")),
                    "chunk.speaker"},
        InvalidBody{"speaker_number", body_with(chunk_with("7", "speaker")), "chunk.speaker"},
        InvalidBody{"no_text", body_with(chunk_with("", "text")), "chunk.text"},
        InvalidBody{"empty_text", body_with(chunk_with(R"("")", "text")), "chunk.text is empty"},
        InvalidBody{"bad_timestamp", body_with(chunk_with(R"("yesterday")", "timestamp")),
                    "RFC 3339"},
        InvalidBody{
            "speaker_twice",
            body_with(R"({"confidence":0.9,"provider":null,"speaker":"interviewer",)"
                      R"("speaker":"candidate","text":"x","timestamp":"2025-03-01T12:00:00Z"})"),
            "twice"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Figures --------------------------------------------------------------------------------

struct TextFigures {
  // Expected results for one text: the number of words from words_of, the fillers from
  // count_filler_words and whether is_question calls it a question.
  const char* text;
  std::size_t words;
  int fillers;
  bool question;

  friend void PrintTo(const TextFigures& c, std::ostream* out) { *out << c.text; }
};

class TranscriptTexts : public ::testing::TestWithParam<TextFigures> {};

TEST_P(TranscriptTexts, CountWordsFillersAndQuestions) {
  // is_question receives both the raw text and its words, so both the punctuation and the word
  // order can decide the answer.
  const auto words = words_of(GetParam().text);
  EXPECT_EQ(words.size(), GetParam().words);
  EXPECT_EQ(count_filler_words(words), GetParam().fillers);
  EXPECT_EQ(is_question(GetParam().text, words), GetParam().question);
}

// The expected numbers pin the rules. An empty text has no words. Tabs and repeated spaces
// separate words. A text ending in ? is a question. A leading um before a question word still
// leaves a question, while um so does not. Starting with what's does not make a question.
INSTANTIATE_TEST_SUITE_P(
    Texts, TranscriptTexts,
    ::testing::Values(TextFigures{"", 0, 0, false}, TextFigures{"I built a compiler.", 4, 0, false},
                      TextFigures{"Um, I uh built it, you know, like a compiler", 10, 4, false},
                      TextFigures{"what are your strengths", 4, 0, true},
                      TextFigures{"um so can you tell me more", 7, 1, false},
                      TextFigures{"Um, can you tell me more", 6, 1, true},
                      TextFigures{"You built that?", 3, 0, true},
                      TextFigures{"I don't know, you know", 5, 1, false},
                      TextFigures{"what's   the\tplan", 3, 0, false}));

TEST(InterviewFigures, RatesWordsOverTheInterviewsSpan) {
  using namespace std::chrono;
  // start is an exact UTC midnight. Lines at 0 s, 20 s and 30 s give a 30-second span from the
  // first line to the last.
  const auto start = UtcMilliseconds(sys_days(2025y / March / 1));
  const std::vector<TranscriptLine> lines = {
      {"interviewer", "how are you today", 0.8, start},
      {"candidate", "fine thanks", 0.6, start + 20s},
      {"interviewer", "what are your strengths", 0.6, start + 30s},
  };
  const auto figures = interview_figures(lines);
  EXPECT_DOUBLE_EQ(figures.span_seconds, 30.0);
  const auto& interviewer = figures.speakers.at("interviewer");
  // Rates divide each speaker's words by the whole span, not by that speaker's own time. The
  // interviewer's 4 + 4 = 8 words over half a minute give 16 per minute, and the candidate's 2
  // words give 4. The interviewer's confidence averages (0.8 + 0.6) / 2 = 0.7, and both of the
  // interviewer's lines count as questions.
  EXPECT_EQ(interviewer.transcripts, 2);
  EXPECT_EQ(interviewer.words, 8);
  EXPECT_EQ(interviewer.questions, 2);
  EXPECT_DOUBLE_EQ(interviewer.average_confidence(), 0.7);
  EXPECT_DOUBLE_EQ(interviewer.words_per_minute.value(), 16.0);
  EXPECT_DOUBLE_EQ(figures.speakers.at("candidate").words_per_minute.value(), 4.0);
}

TEST(InterviewFigures, GivesNoRateOverAVeryShortSpan) {
  // A single line spans zero seconds, and words_per_minute is then left empty.
  const std::vector<TranscriptLine> lines = {
      {"interviewer", "hello there", 0.9, UtcMilliseconds{}}};
  EXPECT_FALSE(interview_figures(lines).speakers.at("interviewer").words_per_minute);
}

// --- The HTTP service -----------------------------------------------------------------------

class BackendServerTest : public ::testing::Test {
 protected:
  // Every test begins with a running server; tests that restart it call stop() and start()
  // themselves.
  void SetUp() override { start(); }

  // The service is built before the server that refers to it, and the io thread starts only after
  // server_->start(). Port 0 lets the system pick a free port, which local_endpoint() then
  // reports.
  void start() {
    service_ = std::make_unique<BackendService>(BackendKeys{kAnonKey, kInternalKey}, database(),
                                                std::vector<std::string>{kAllowedOrigin}, log_);
    context_ = std::make_unique<ContextThread>();
    server_ = std::make_unique<HttpServer>(
        context_->context(),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), *service_);
    server_->start();
    context_->start();
  }

  // Resets the io thread first, which stops and joins it, and only then the server and the
  // service. folder_ is left alone, so the database file remains for the next start().
  void stop() {
    context_.reset();
    server_.reset();
    service_.reset();
  }

  // The same path on every start(), which lets KeepsChunksAcrossARestart find chunks posted
  // earlier.
  std::filesystem::path database() const { return folder_.path() / "transcripts.sqlite"; }

  // The anon key goes in as a Bearer token and the internal key in its own header; the service
  // refuses a call that lacks either one.
  static Headers keys() {
    return {{"Authorization", std::string("Bearer ") + kAnonKey}, {"x-internal-key", kInternalKey}};
  }

  http::response<http::string_body> post(const std::string& body, const Headers& headers = keys()) {
    return http_request(server_->local_endpoint(), http::verb::post, "/functions/v1/analyze-chunk",
                        headers, body);
  }

  // interview_id is pasted into the query unencoded, so callers can append further parameters such
  // as &last=2 to it.
  http::response<http::string_body> read(const std::string& interview_id,
                                         Headers headers = keys()) {
    return http_request(server_->local_endpoint(), http::verb::get,
                        "/functions/v1/interview?interviewId=" + interview_id, headers);
  }

  // Flushes pending writes, rewinds and reads the whole log file from its start, so each call
  // returns everything printed since the fixture was made.
  std::string printed() const {
    std::fflush(log_file_.get());
    std::rewind(log_file_.get());
    std::string text;
    for (int c; (c = std::fgetc(log_file_.get())) != EOF;) {
      text += static_cast<char>(c);
    }
    return text;
  }

  // Declared first so it is destroyed last, after the service that keeps its database inside it.
  TemporaryFolder folder_;
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  // An anonymous temporary file that is deleted when fclose runs. log_ is initialised from it, so
  // this member must be declared before log_.
  std::unique_ptr<std::FILE, FileCloser> log_file_{std::tmpfile()};
  ConsoleLog log_{log_file_.get()};
  std::unique_ptr<BackendService> service_;
  std::unique_ptr<ContextThread> context_;
  std::unique_ptr<HttpServer> server_;
};

// headers replaces keys() entirely, so each case sends only what it lists.
struct KeyCase {
  const char* name;
  Headers headers;

  friend void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }
};

class BackendKeysTest : public BackendServerTest, public ::testing::WithParamInterface<KeyCase> {};

// Both endpoints must answer 401 for every case; the read that follows uses the correct keys.
TEST_P(BackendKeysTest, BothFunctionsNeedBothKeys) {
  EXPECT_EQ(post(body_with(kChunk), GetParam().headers).result(), http::status::unauthorized);
  EXPECT_EQ(read("42", GetParam().headers).result(), http::status::unauthorized);
  // Nothing was stored by the refused call.
  EXPECT_EQ(json::parse(read("42").body())["transcripts"].size(), 0u);
}

// The near misses differ from the right values by one character, by swapping the two keys, by
// lacking the Bearer scheme or by being empty. The check must therefore compare whole values, each
// in its own header.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackendKeysTest,
    ::testing::Values(
        KeyCase{"no_headers", {}},
        KeyCase{"no_internal_key", {{"Authorization", std::string("Bearer ") + kAnonKey}}},
        KeyCase{"no_anon_key", {{"x-internal-key", kInternalKey}}},
        KeyCase{"wrong_anon_key",
                {{"Authorization", "Bearer anon-0123456788"}, {"x-internal-key", kInternalKey}}},
        KeyCase{
            "wrong_internal_key",
            {{"Authorization", std::string("Bearer ") + kAnonKey}, {"x-internal-key", "internal"}}},
        KeyCase{"keys_swapped",
                {{"Authorization", std::string("Bearer ") + kInternalKey},
                 {"x-internal-key", kAnonKey}}},
        KeyCase{"anon_key_without_scheme",
                {{"Authorization", kAnonKey}, {"x-internal-key", kInternalKey}}},
        KeyCase{"empty_values", {{"Authorization", "Bearer "}, {"x-internal-key", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackendServerTest, StoresEachChunkAndGivesItBackByteForByte) {
  // Spacing, member order, a 1.0 and escapes as a client might write them: a re-serialised
  // copy would differ in each.
  const std::string chunk =
      R"({"confidence":1.0,"provider":{"name":"local"},"speaker":"interviewer",)"
      R"("text":"Caf\u00e9 \"quoted\" <b>","timestamp":"2025-03-01T12:00:00.250+00:00"})";
  const std::string other =
      R"({ "timestamp":"2025-03-01T12:00:09Z", "text":"Sure thing", "speaker":"candidate",)"
      R"( "provider":null, "confidence":0.5 })";
  // Two chunks go to interview 7 and one to interview 8, so the read of 7 must filter by interview
  // and list exactly two.
  ASSERT_EQ(post(body_with(chunk, "7")).result(), http::status::ok);
  ASSERT_EQ(post(body_with(other, "7")).result(), http::status::ok);
  ASSERT_EQ(post(body_with(kChunk, "8")).result(), http::status::ok);

  const auto response = read("7");
  ASSERT_EQ(response.result(), http::status::ok);
  // Finding "chunk": followed by the exact text and a comma shows that each chunk is embedded
  // verbatim, with another member after it.
  EXPECT_NE(response.body().find(R"("chunk":)" + chunk + ","), std::string::npos)
      << response.body();
  EXPECT_NE(response.body().find(R"("chunk":)" + other + ","), std::string::npos)
      << response.body();
  const json interview = json::parse(response.body());
  EXPECT_EQ(interview["interviewId"], 7);
  ASSERT_EQ(interview["transcripts"].size(), 2u);
  // The first transcript listed is the first one posted, so the list follows arrival order.
  EXPECT_EQ(interview["transcripts"][0]["chunk"], json::parse(chunk));
  // The service sets receivedAt itself, and it must be valid RFC 3339.
  EXPECT_TRUE(parse_rfc3339(interview["transcripts"][0]["receivedAt"].get<std::string>()));
  EXPECT_EQ(interview["figures"]["speakers"]["interviewer"]["words"], 3);  // café, quoted, b
  EXPECT_EQ(interview["figures"]["speakers"]["candidate"]["words"], 2);
  // The span runs from the first chunk's timestamp, 0.250 s past the minute, to the second's at 9
  // s: 9 - 0.25 = 8.75 s. The figures come from chunk timestamps, not arrival times.
  EXPECT_DOUBLE_EQ(interview["figures"]["spanSeconds"].get<double>(), 8.75);
}

// A chunk for a negative interview id must survive stop() and start(), which build a new service
// over the same database file.
TEST_F(BackendServerTest, KeepsChunksAcrossARestart) {
  ASSERT_EQ(post(body_with(kChunk, "-5")).result(), http::status::ok);
  stop();
  start();
  const json interview = json::parse(read("-5").body());
  ASSERT_EQ(interview["transcripts"].size(), 1u);
  EXPECT_EQ(interview["transcripts"][0]["chunk"], json::parse(kChunk));
}

TEST_F(BackendServerTest, ListsOnlyTheNewestTranscriptsAskedForButCountsThemAll) {
  // Three one-word chunks for interview 4, posted in a known order.
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(post(body_with(chunk_with(json(text).dump(), "text"), "4")).result(),
              http::status::ok);
  }
  struct Case {
    const char* query;
    std::vector<std::string> listed;
  };
  // last=N lists the newest N in posting order; an N larger than the count lists all, and 0 lists
  // none. transcriptCount and the word figures always cover all three chunks, whatever last is.
  for (const Case& c : {Case{"", {"one", "two", "three"}}, Case{"&last=2", {"two", "three"}},
                        Case{"&last=0", {}}, Case{"&last=9", {"one", "two", "three"}}}) {
    const json interview = json::parse(read(std::string("4") + c.query).body());
    std::vector<std::string> listed;
    for (const json& transcript : interview["transcripts"]) {
      listed.push_back(transcript["chunk"]["text"]);
    }
    EXPECT_EQ(listed, c.listed) << c.query;
    EXPECT_EQ(interview["transcriptCount"], 3) << c.query;
    EXPECT_EQ(interview["figures"]["speakers"]["interviewer"]["words"], 3) << c.query;
  }
  // A negative, non-numeric or empty last is a bad request, not read as zero or ignored.
  for (const char* bad : {"&last=-1", "&last=x", "&last="}) {
    EXPECT_EQ(read(std::string("4") + bad).result(), http::status::bad_request) << bad;
  }
}

TEST_F(BackendServerTest, RefusesAMalformedBodyWithItsReason) {
  // The reason carried by InvalidSubmission comes back unchanged as the error member of a JSON
  // body.
  const auto response = post(body_with(chunk_with(R"("boss")", "speaker")));
  EXPECT_EQ(response.result(), http::status::bad_request);
  EXPECT_EQ(json::parse(response.body())["error"],
            R"(chunk.speaker must be "interviewer" or "candidate")");
  // An interview id that is not a number, is empty or exceeds int64_t also gets 400.
  EXPECT_EQ(read("x").result(), http::status::bad_request);
  EXPECT_EQ(read("").result(), http::status::bad_request);
  EXPECT_EQ(read("9223372036854775808").result(), http::status::bad_request);
}

TEST_F(BackendServerTest, RefusesABodyOver64KiB) {
  // 70 KiB of text, 71680 bytes, takes the body past 65536 bytes, so the server answers 413.
  const std::string text(70 * 1024, 'a');
  const auto response = post(body_with(chunk_with(json(text).dump(), "text")));
  EXPECT_EQ(response.result(), http::status::payload_too_large);
}

// An unknown path gives 404, while a known path with the wrong method gives 405; all three calls
// carry valid keys.
TEST_F(BackendServerTest, AnswersUnknownPathsAndMethods) {
  const auto endpoint = server_->local_endpoint();
  EXPECT_EQ(http_request(endpoint, http::verb::get, "/functions/v1/other", keys()).result(),
            http::status::not_found);
  EXPECT_EQ(http_request(endpoint, http::verb::get, "/functions/v1/analyze-chunk", keys()).result(),
            http::status::method_not_allowed);
  EXPECT_EQ(http_request(endpoint, http::verb::post, "/functions/v1/interview?interviewId=1",
                         keys(), "{}")
                .result(),
            http::status::method_not_allowed);
}

TEST_F(BackendServerTest, LetsThePagesOriginReadAcrossOrigins) {
  const auto endpoint = server_->local_endpoint();
  // A preflight carries no keys, yet it must get 204 with the origin echoed and with both
  // x-internal-key and GET allowed.
  const auto preflight =
      http_request(endpoint, http::verb::options, "/functions/v1/interview?interviewId=1",
                   {{"Origin", kAllowedOrigin},
                    {"Access-Control-Request-Method", "GET"},
                    {"Access-Control-Request-Headers", "authorization,x-internal-key"}});
  EXPECT_EQ(preflight.result(), http::status::no_content);
  EXPECT_EQ(preflight[http::field::access_control_allow_origin], kAllowedOrigin);
  EXPECT_NE(preflight[http::field::access_control_allow_headers].find("x-internal-key"),
            std::string::npos);
  EXPECT_NE(preflight[http::field::access_control_allow_methods].find("GET"), std::string::npos);

  Headers with_origin = keys();
  with_origin["Origin"] = kAllowedOrigin;
  // A normal read from the allowed origin echoes the origin too.
  EXPECT_EQ(read("1", with_origin)[http::field::access_control_allow_origin], kAllowedOrigin);

  // An origin outside the configured list gets no allow-origin header, neither on the read nor on
  // the preflight.
  with_origin["Origin"] = "http://evil.example";
  const auto foreign = read("1", with_origin);
  EXPECT_EQ(foreign.count(http::field::access_control_allow_origin), 0u);
  const auto foreign_preflight =
      http_request(endpoint, http::verb::options, "/functions/v1/interview",
                   {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign_preflight.count(http::field::access_control_allow_origin), 0u);
}

TEST_F(BackendServerTest, PrintsEachStoredTranscriptOnOneLine) {
  // Two stored chunks must give exactly two log lines, even though the second text holds a newline
  // and an escape character.
  ASSERT_EQ(post(body_with(kChunk)).result(), http::status::ok);
  const std::string escape_text = R"("two\nlines \u001b[31mred")";
  const auto second = post(body_with(chunk_with(escape_text, "text"), "43"));
  ASSERT_EQ(second.result(), http::status::ok);
  std::istringstream lines(printed());
  std::vector<std::string> printed_lines;
  for (std::string line; std::getline(lines, line);) {
    printed_lines.push_back(line);
  }
  ASSERT_EQ(printed_lines.size(), 2u);
  EXPECT_NE(printed_lines[0].find("interview 42"), std::string::npos);
  EXPECT_NE(printed_lines[0].find("interviewer: hello there"), std::string::npos);
  // The expected text shows each control character replaced by a space, so the newline and the
  // escape each become one space; hence the two spaces before [31mred.
  EXPECT_NE(printed_lines[1].find("two lines  [31mred"), std::string::npos) << printed_lines[1];
  EXPECT_EQ(printed_lines[1].find('\x1b'), std::string::npos);
}

// Constructing the service with either key empty throws invalid_argument before any server exists.
TEST(BackendService, RefusesToRunWithoutKeys) {
  TemporaryFolder folder;
  ConsoleLog log(stdout);
  EXPECT_THROW(BackendService(BackendKeys{"", kInternalKey}, folder.path() / "db", {}, log),
               std::invalid_argument);
  EXPECT_THROW(BackendService(BackendKeys{kAnonKey, ""}, folder.path() / "db", {}, log),
               std::invalid_argument);
}

}  // namespace
}  // namespace parlevo::dev
