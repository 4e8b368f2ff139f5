// The proxy's address and handshake values, the analysis call's request, and the refusal of
// header values that could smuggle headers into a request.

#include <ostream>

#include <gtest/gtest.h>

#include "audio/stt/analysis_request.hpp"
#include "audio/stt/header_values.hpp"
#include "audio/stt/proxy_request.hpp"

namespace parlevo::audio {
namespace {

// Tests how capture settings become the proxy's WebSocket address and handshake values, and how a
// transcript chunk becomes the POST request for the analysis call. Each request builder returns a
// result that is either the built request or an error string, and the refusal tests check only
// that error. Address cases compare the URL text and the parsed parts: TLS flag, host, port,
// authority and target. Header checks cover `is_valid_header_value` on its own and the refusals of
// both builders, which happen before any connection is made.
constexpr std::string_view default_query =
    "/ws?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16";

// Only the base URL is set; every other setting keeps its default, and those defaults are what
// produce `default_query`.
CaptureConfig with_base(std::string base) {
  CaptureConfig config;
  config.stt_proxy_url = std::move(base);
  return config;
}

// One base URL and what it must parse into. Here `authority` is the Host form, which keeps
// brackets and a non-default port, while `host` is the bare name used to connect.
struct ProxyAddressCase {
  std::string base;
  std::string url;
  bool tls;
  std::string host;
  std::string port;
  std::string authority;
};

void PrintTo(const ProxyAddressCase& c, std::ostream* os) {
  *os << c.base;
}

class ProxyAddress : public ::testing::TestWithParam<ProxyAddressCase> {};

// The same config goes through both `make_proxy_url` and `build_proxy_request`, so the URL text
// and the parsed address must agree.
TEST_P(ProxyAddress, FollowsTheBaseAddress) {
  const auto& expected = GetParam();
  const CaptureConfig config = with_base(expected.base);
  EXPECT_EQ(make_proxy_url(config), expected.url);

  const auto request = build_proxy_request(config);
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->address.tls, expected.tls);
  EXPECT_EQ(request->address.host, expected.host);
  EXPECT_EQ(request->address.port, expected.port);
  EXPECT_EQ(request->address.authority, expected.authority);
  EXPECT_EQ(request->address.target, default_query);
}

INSTANTIATE_TEST_SUITE_P(
    Bases, ProxyAddress,
    ::testing::Values(ProxyAddressCase{"https://stt.parlevo.example",
                                       "wss://stt.parlevo.example" + std::string(default_query),
                                       true, "stt.parlevo.example", "443", "stt.parlevo.example"},
                      ProxyAddressCase{"http://127.0.0.1:8081",
                                       "ws://127.0.0.1:8081" + std::string(default_query), false,
                                       "127.0.0.1", "8081", "127.0.0.1:8081"},
                      ProxyAddressCase{"wss://stt.parlevo.example",
                                       "wss://stt.parlevo.example" + std::string(default_query),
                                       true, "stt.parlevo.example", "443", "stt.parlevo.example"},
                      ProxyAddressCase{"ws://localhost",
                                       "ws://localhost" + std::string(default_query), false,
                                       "localhost", "80", "localhost"},
                      ProxyAddressCase{"https://[::1]:9443",
                                       "wss://[::1]:9443" + std::string(default_query), true, "::1",
                                       "9443", "[::1]:9443"}));

// The settings are put in as written, without escaping. So a model of "best&x=1" shows up in the
// query exactly as given, followed by the fixed channels, sample_rate and encoding values.
TEST(ProxyUrl, InsertsTheSettingsAsTheyAreInTheirOrder) {
  CaptureConfig config = with_base("http://proxy:1");
  config.provider = "assemblyai";
  config.language = "de";
  config.model = "best&x=1";
  EXPECT_EQ(make_proxy_url(config),
            "ws://proxy:1/ws?provider=assemblyai&language=de&model=best&x=1&channels=1"
            "&sample_rate=16000&encoding=linear16");
}

// An empty token still builds a request, and its value keeps the trailing space: "Bearer ".
TEST(ProxyRequest, CarriesTheBearerToken) {
  CaptureConfig config = with_base("https://stt.parlevo.example");
  config.auth_token = "eyJ.token";
  EXPECT_EQ(build_proxy_request(config)->authorization, "Bearer eyJ.token");
  config.auth_token.clear();
  EXPECT_EQ(build_proxy_request(config)->authorization, "Bearer ");
}

struct RefusedProxyCase {
  std::string name;
  std::string base;
  std::string token;
  std::string model;
};

void PrintTo(const RefusedProxyCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedProxyRequest : public ::testing::TestWithParam<RefusedProxyCase> {};

// The error text must not be empty. A refused token may contain header text, so the check also
// requires that it never appears in the error.
TEST_P(RefusedProxyRequest, FailsBeforeAnyConnection) {
  CaptureConfig config = with_base(GetParam().base);
  config.auth_token = GetParam().token;
  config.model = GetParam().model;
  const auto request = build_proxy_request(config);
  ASSERT_FALSE(request.ok());
  EXPECT_FALSE(request.error().empty());
  // A refused token is named, never shown.
  if (!GetParam().token.empty()) {
    EXPECT_EQ(request.error().find(GetParam().token), std::string::npos) << request.error();
  }
}

// Port 70000 is above 65535 and port 0 is not usable, so both are refused. A percent-escaped CR LF
// in the host is refused just like a raw one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedProxyRequest,
    ::testing::Values(
        RefusedProxyCase{"ModelWithASpace", "https://stt.example", "", "nova 3"},
        RefusedProxyCase{"TokenWithCrLf", "https://stt.example", "abc\r\nX-Admin: 1", "nova-3"},
        RefusedProxyCase{"TokenWithLf", "https://stt.example", "abc\nX-Admin: 1", "nova-3"},
        RefusedProxyCase{"TokenWithNul", "https://stt.example", std::string("ab\0c", 4), "nova-3"},
        RefusedProxyCase{"EmptyBase", "", "", "nova-3"},
        RefusedProxyCase{"OtherScheme", "ftp://stt.example", "", "nova-3"},
        RefusedProxyCase{"PortOutOfRange", "http://stt.example:70000", "", "nova-3"},
        RefusedProxyCase{"PortZero", "http://stt.example:0", "", "nova-3"},
        RefusedProxyCase{"EscapedLineBreakInHost", "http://a%0d%0ab", "", "nova-3"}),
    [](const auto& info) { return info.param.name; });

// The string_view lengths are given explicitly where a NUL is inside, or the view would end at it.
// Bytes of 0x80 and up, as in the UTF-8 é, are allowed. CR, LF, NUL, 0x01, 0x1f and DEL (0x7f) are
// refused.
TEST(HeaderValues, AllowVisibleTextSpacesTabsAndUtf8AndNothingElse) {
  for (std::string_view allowed : {"", "Bearer abc.def", "a\tb", "caf\xc3\xa9", "~!@#$%^&*()"})
    EXPECT_TRUE(is_valid_header_value(allowed)) << allowed;
  for (std::string_view refused :
       {std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\0b", 3),
        std::string_view("a\x01"), std::string_view("\x1f"), std::string_view("a\x7f")})
    EXPECT_FALSE(is_valid_header_value(refused));
}

// The expected body embeds `sample_chunk.dump()`, so the test follows nlohmann's serialisation and
// does not fix the key order itself.
const nlohmann::json sample_chunk = {{"confidence", 0.9},
                                     {"provider", nullptr},
                                     {"speaker", "interviewer"},
                                     {"text", "hello"},
                                     {"timestamp", "2025-03-01T12:00:00.250+00:00"}};

TEST(AnalysisRequest, IsThePostOfTheChunkWithTheInterview) {
  // The fields are, in order: the base URL, the key sent as Bearer, the key sent as
  // x-internal-key, and the interview id. A negative id of -5 is carried into the body unchanged.
  const AnalysisTarget target{"https://project.supabase.co", "anon-key", "internal-key", -5};
  const auto request = build_analysis_request(target, sample_chunk);
  ASSERT_TRUE(request.ok()) << request.error();

  EXPECT_TRUE(request->address.tls);
  EXPECT_EQ(request->address.host, "project.supabase.co");
  EXPECT_EQ(request->address.port, "443");
  const auto& message = request->message;
  EXPECT_EQ(message.method_string(), "POST");
  EXPECT_EQ(message.target(), "/functions/v1/analyze-chunk");
  EXPECT_EQ(message["Host"], "project.supabase.co");
  EXPECT_EQ(message["Authorization"], "Bearer anon-key");
  EXPECT_EQ(message["x-internal-key"], "internal-key");
  EXPECT_EQ(message["Content-Type"], "application/json");
  EXPECT_EQ(message.body(), "{\"chunk\":" + sample_chunk.dump() + ",\"interviewId\":-5}");
  // Content-Length must match the final body byte for byte.
  EXPECT_EQ(message["Content-Length"], std::to_string(message.body().size()));
}

TEST(AnalysisRequest, JoinsTheBaseAndThePathAsTheyAre) {
  // The path is appended to the base without any normalising. A base ending in "/" therefore gives
  // a target starting with "//".
  const auto with_slash = build_analysis_request({"http://127.0.0.1:54321/", "", "", 1}, {});
  ASSERT_TRUE(with_slash.ok()) << with_slash.error();
  EXPECT_FALSE(with_slash->address.tls);
  EXPECT_EQ(with_slash->address.authority, "127.0.0.1:54321");
  EXPECT_EQ(with_slash->message.target(), "//functions/v1/analyze-chunk");
  // An empty key leaves "Bearer " whose trailing space HTTP does not count as part of the value;
  // the writer drops it.
  EXPECT_EQ(with_slash->message["Authorization"], "Bearer");
}

TEST(AnalysisRequest, FailsWithoutTrafficOnABadBaseOrCredential) {
  // Each target must fail: an empty or scheme-less base, or a CR, LF or NUL in either key. The NUL
  // case passes an explicit length of 3 so the byte stays in the string.
  const std::vector<AnalysisTarget> refused = {
      {"", "anon", "internal", 1},                                 // the bare path is no URL
      {"project.supabase.co", "anon", "internal", 1},              // no scheme
      {"https://project.supabase.co", "an\r\non", "internal", 1},  // header smuggling
      {"https://project.supabase.co", "anon", "inter\nnal", 1},
      {"https://project.supabase.co", "anon", std::string("in\0", 3), 1},
  };
  for (const auto& target : refused)
    EXPECT_FALSE(build_analysis_request(target, sample_chunk).ok()) << target.supabase_url;
}

}  // namespace
}  // namespace parlevo::audio
