/*
 * Tests the speech-to-text proxy in layers: PcmSamples turning byte messages into 16-bit samples,
 * parse_stream_target reading the /ws path and its audio format query, and SttProxyServer
 * accepting WebSocket clients on a loopback port. The server tests connect a ProxyClient, with or
 * without a bearer token, and then read JSON messages: a connected greeting, a provider_switch
 * when another provider was asked for, errors for unsupported formats, and transcripts. The last
 * test sends synthesised speech in 100 ms blocks, ends the audio in each of two ways and expects
 * interim and final transcripts before a normal close.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/console_log.hpp"
#include "common/spoken_audio.hpp"
#include "loopback_clients.hpp"
#include "stt_proxy/pcm_samples.hpp"
#include "stt_proxy/proxy_server.hpp"
#include "stt_proxy/stream_request.hpp"

namespace parlevo::dev {
namespace {

using nlohmann::json;
using testing::ContextThread;
using testing::ProxyClient;
using testing::TemporaryFolder;

// Asks for a provider other than local, with 16 kHz mono linear16, the one format the proxy
// accepts; the server answers with a provider switch rather than an error.
constexpr const char* kParlevoTarget =
    "/ws?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16";

// --- Audio bytes to samples -----------------------------------------------------------------

// A sample split across two messages must still come out whole, whatever the split point.
TEST(PcmSamples, ReassemblesSamplesSplitAcrossMessages) {
  const std::vector<std::uint8_t> bytes = {0x01, 0x00, 0xff, 0xff, 0x00, 0x80, 0xff, 0x7f};
  const std::vector<std::int16_t> expected = {1, -1, -32768, 32767};
  // split runs from 0 up to the full length inclusive. This covers an empty first message, an
  // empty second message and splits that fall inside a sample.
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    PcmSamples pcm;
    // A fresh PcmSamples for each split, so a byte held back from the first append must come out
    // of the second.
    auto samples = pcm.append(std::span(bytes).first(split));
    const auto rest = pcm.append(std::span(bytes).subspan(split));
    samples.insert(samples.end(), rest.begin(), rest.end());
    EXPECT_EQ(samples, expected) << "split after byte " << split;
  }
}

// --- The /ws query --------------------------------------------------------------------------

TEST(StreamRequest, ReadsTheQueryThatParlevoSends) {
  const auto request = parse_stream_target(kParlevoTarget);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->provider, "deepgram");
  EXPECT_EQ(request->language, "en");
  EXPECT_EQ(request->model, "nova-3");
  EXPECT_EQ(request->format_problem(), std::nullopt);
}

TEST(StreamRequest, RefusesOtherPaths) {
  // Only the exact path /ws counts: the root, a longer path under it and a path that merely begins
  // with ws all give no result.
  EXPECT_FALSE(parse_stream_target("/"));
  EXPECT_FALSE(parse_stream_target("/ws/extra?sample_rate=16000"));
  EXPECT_FALSE(parse_stream_target("/wss?provider=local"));
}

struct FormatCase {
  const char* query;
  bool acceptable;

  friend void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.query; }
};

class StreamFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(StreamFormat, AcceptsOnly16kMonoLinear16) {
  // provider=local is put in front of every case, so only the format parameters vary.
  const auto request = parse_stream_target(std::string("/ws?provider=local&") + GetParam().query);
  ASSERT_TRUE(request);
  EXPECT_EQ(!request->format_problem().has_value(), GetParam().acceptable) << GetParam().query;
}

// The order of the parameters does not matter. A different rate, two channels, another encoding, a
// missing encoding or a rate written as 16000.0 each produce a format problem.
INSTANTIATE_TEST_SUITE_P(
    Queries, StreamFormat,
    ::testing::Values(FormatCase{"channels=1&sample_rate=16000&encoding=linear16", true},
                      FormatCase{"encoding=linear16&sample_rate=16000&channels=1", true},
                      FormatCase{"channels=1&sample_rate=8000&encoding=linear16", false},
                      FormatCase{"channels=2&sample_rate=16000&encoding=linear16", false},
                      FormatCase{"channels=1&sample_rate=16000&encoding=mulaw", false},
                      FormatCase{"channels=1&sample_rate=16000", false},
                      FormatCase{"channels=1&sample_rate=16000.0&encoding=linear16", false}));

// --- The server -----------------------------------------------------------------------------

class ProxyServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose. Without a token no Authorization is required. Each test calls
  // start() itself instead of SetUp, so that the token can vary.
  void start(std::optional<std::string> token) {
    SttProxySettings settings;
    settings.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
    settings.token = std::move(token);
    server_ = std::make_unique<SttProxyServer>(context_.context(), std::move(settings), log_);
    server_->start();
    context_.start();
  }

  boost::asio::ip::tcp::endpoint endpoint() const { return server_->local_endpoint(); }

  // Collects and parses text messages until read() gives nullopt, which happens on the server's
  // close as on any other error.
  std::vector<json> read_until_closed(ProxyClient& client) {
    std::vector<json> messages;
    while (auto text = client.read()) {
      messages.push_back(json::parse(*text));
    }
    return messages;
  }

  ConsoleLog log_{stdout};
  ContextThread context_;
  std::unique_ptr<SttProxyServer> server_;
};

struct AuthorizationCase {
  const char* name;
  std::optional<std::string> configured_token;
  std::optional<std::string> authorization;
  unsigned expected_status;

  friend void PrintTo(const AuthorizationCase& c, std::ostream* out) { *out << c.name; }
};

class ProxyAuthorization : public ProxyServerTest,
                           public ::testing::WithParamInterface<AuthorizationCase> {};

TEST_P(ProxyAuthorization, UpgradesOnlyWithTheConfiguredBearerToken) {
  start(GetParam().configured_token);
  ProxyClient client;
  EXPECT_EQ(client.connect(endpoint(), kParlevoTarget, GetParam().authorization),
            GetParam().expected_status);
}

// With a token configured, only the exact Bearer value passes: one wrong character, an extra
// character, nothing after Bearer, no header or another scheme each give 401. Without a token
// every request upgrades, with or without a header.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyAuthorization,
    ::testing::Values(
        AuthorizationCase{"right_token", "s3cret", "Bearer s3cret", 101},
        AuthorizationCase{"wrong_token", "s3cret", "Bearer s3cre7", 401},
        AuthorizationCase{"longer_token", "s3cret", "Bearer s3cret2", 401},
        AuthorizationCase{"empty_token", "s3cret", "Bearer ", 401},
        AuthorizationCase{"no_header", "s3cret", std::nullopt, 401},
        AuthorizationCase{"other_scheme", "s3cret", "Basic s3cret", 401},
        AuthorizationCase{"none_configured_any_token", std::nullopt, "Bearer whatever", 101},
        AuthorizationCase{"none_configured_empty_token", std::nullopt, "Bearer ", 101},
        AuthorizationCase{"none_configured_no_header", std::nullopt, std::nullopt, 101}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyServerTest, GreetsAndReportsTheSwitchAwayFromTheRequestedProvider) {
  start(std::nullopt);
  ProxyClient client;
  ASSERT_EQ(client.connect(endpoint(), kParlevoTarget, "Bearer x"), 101u);
  // After the upgrade the server first greets with provider local, then reports that the requested
  // provider was replaced by local.
  EXPECT_EQ(json::parse(client.read().value()),
            (json{{"type", "connected"}, {"provider", "local"}}));
  EXPECT_EQ(json::parse(client.read().value()),
            (json{{"type", "provider_switch"}, {"from", "deepgram"}, {"to", "local"}}));
}

TEST_F(ProxyServerTest, DoesNotReportASwitchWhenLocalWasRequested) {
  start(std::nullopt);
  ProxyClient client;
  ASSERT_EQ(client.connect(endpoint(),
                           "/ws?provider=local&language=en&model=x&channels=1&sample_rate=16000&"
                           "encoding=linear16",
                           std::nullopt),
            101u);
  EXPECT_EQ(json::parse(client.read().value()),
            (json{{"type", "connected"}, {"provider", "local"}}));
  // One second of silence produces no transcript; closing then ends the stream cleanly.
  const std::vector<std::int16_t> silence(16000, 0);
  client.send_binary(silence.data(), silence.size() * sizeof(std::int16_t));
  // The client starts a normal close; the next read then ends with nullopt, and no transcript
  // arrives in between.
  client.socket().close(boost::beast::websocket::close_code::normal);
  EXPECT_EQ(client.read(), std::nullopt);
}

TEST_F(ProxyServerTest, AnswersAnUnsupportedFormatWithAnErrorThenCloses) {
  start(std::nullopt);
  ProxyClient client;
  ASSERT_EQ(client.connect(endpoint(),
                           "/ws?provider=local&language=en&model=x&channels=2&sample_rate=44100&"
                           "encoding=linear16",
                           std::nullopt),
            101u);
  // A bad format still upgrades with 101. The refusal comes as one error message naming
  // sample_rate, followed by a close with code unknown_data.
  const auto messages = read_until_closed(client);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["type"], "error");
  EXPECT_TRUE(messages[0]["message"].is_string());
  EXPECT_NE(messages[0]["message"].get<std::string>().find("sample_rate"), std::string::npos);
  EXPECT_EQ(client.last_error(), boost::beast::websocket::error::closed);
  EXPECT_EQ(client.socket().reason().code, boost::beast::websocket::close_code::unknown_data);
}

TEST_F(ProxyServerTest, RefusesPathsOtherThanWs) {
  start(std::nullopt);
  ProxyClient client;
  // A path other than /ws is refused before any upgrade, with a plain 404.
  EXPECT_EQ(client.connect(endpoint(), "/socket?sample_rate=16000", std::nullopt), 404u);
}

// --- Real speech ----------------------------------------------------------------------------

std::set<std::string> words(const std::string& text) {
  std::set<std::string> result;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    std::erase_if(word, [](char c) { return !std::isalpha(static_cast<unsigned char>(c)); });
    std::ranges::transform(word, word.begin(), [](unsigned char c) { return std::tolower(c); });
    result.insert(word);
  }
  return result;
}

// How a client says that the audio has ended.
struct AudioEnd {
  // name labels the SCOPED_TRACE; send tells the proxy that no more audio will come.
  const char* name;
  void (*send)(ProxyClient&);
};

void send_close_stream(ProxyClient& client) {
  // A JSON text message, not a WebSocket close, so the connection stays open for the proxy's
  // reply.
  client.socket().text(true);
  client.socket().write(boost::asio::buffer(std::string(R"({"type":"CloseStream"})")));
}

// A masked Close frame without a status code, written underneath the client's WebSocket layer,
// which would otherwise discard whatever the proxy sends before its answering Close.
void send_close_frame(ProxyClient& client) {
  const unsigned char frame[] = {0x88, 0x80, 0x12, 0x34, 0x56, 0x78};
  boost::asio::write(client.socket().next_layer(), boost::asio::buffer(frame));
}

TEST_F(ProxyServerTest, TranscribesRealSpeechIntoInterimAndFinalTranscripts) {
  const std::string sentence = "Why do you want to work here?";
  TemporaryFolder folder;
  // A second of silence before; the end of the audio comes right after the last word, so the
  // proxy must flush the last utterance when the client ends the stream.
  const auto audio = spoken_pcm16k(sentence, {.before = 1, .after = 0.2}, folder.path());

  // Both endings run against the same server, each on a new connection.
  start("token");
  for (const AudioEnd ending :
       {AudioEnd{"CloseStream", send_close_stream}, AudioEnd{"Close frame", send_close_frame}}) {
    SCOPED_TRACE(ending.name);
    ProxyClient client;
    ASSERT_EQ(client.connect(endpoint(), kParlevoTarget, "Bearer token"), 101u);
    // Blocks of 100 ms, as a microphone delivers them.
    for (std::size_t offset = 0; offset < audio.size(); offset += 3200) {
      client.send_binary(audio.data() + offset, std::min<std::size_t>(3200, audio.size() - offset));
    }

    // No more audio: the proxy sends what is left, then closes.
    ending.send(client);

    std::vector<json> interim;
    std::vector<json> finals;
    std::string heard;
    // Only transcript messages are sorted into interim and final lists; other types, such as the
    // greeting, are skipped.
    for (const json& message : read_until_closed(client)) {
      if (message["type"] == "transcript") {
        (message["is_final"] == true ? finals : interim).push_back(message);
      }
    }
    // The proxy must end with a normal close code after flushing, whichever way the audio was
    // ended.
    EXPECT_EQ(client.socket().reason().code, boost::beast::websocket::close_code::normal);
    ASSERT_FALSE(finals.empty());
    // The final texts joined with spaces form the heard sentence used for the word comparison
    // below.
    for (const json& message : finals) {
      heard += message["text"].get<std::string>() + " ";
    }

    ASSERT_FALSE(interim.empty());
    for (const json& message : interim) {
      EXPECT_EQ(message["provider"], "local");
      EXPECT_TRUE(message["text"].is_string());
    }
    for (const json& message : finals) {
      EXPECT_EQ(message["provider"], "local");
      ASSERT_TRUE(message["confidence"].is_number_float());
      EXPECT_GE(message["confidence"].get<double>(), 0.0);
      EXPECT_LE(message["confidence"].get<double>(), 1.0);
      EXPECT_FALSE(message["text"].get<std::string>().empty());
    }
    // The recogniser is imperfect with a synthetic voice: some of the words are enough.
    const auto spoken_words = words(sentence);
    const auto heard_words = words(heard);
    std::vector<std::string> common;
    std::ranges::set_intersection(spoken_words, heard_words, std::back_inserter(common));
    // Two shared words out of the sentence's seven is the bar.
    EXPECT_GE(common.size(), 2u) << "heard: " << heard;
  }
}

}  // namespace
}  // namespace parlevo::dev
