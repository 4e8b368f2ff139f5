/*
 * CaptureConfig::read turns a JSON value and a default proxy URL into a full configuration. Each
 * string key is copied only when its value is a JSON string, and otherwise takes its default. The
 * two switches stay on unless their key holds the boolean false. Keys match only with their exact
 * case, and unknown keys are ignored.
 */
#include <cctype>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/session/capture_types.hpp"

namespace parlevo::audio {
namespace {

using nlohmann::json;
// The fallback for sttProxyUrl, passed to every read; the tests expect it back whenever that key
// does not hold a string.
constexpr auto default_proxy = "https://stt.example.com";

TEST(CaptureConfig, EveryKeyFallsBackToItsDefaultWhenAbsentOrNotAString) {
  // Values that are not objects (null, a number, a string, an array), an empty object, and an
  // object whose every key holds a non-string all read as the same defaults.
  for (const json& config : {json(nullptr), json(7), json("text"), json::array({1}), json::object(),
                             json{{"authToken", 1},
                                  {"sttProxyUrl", nullptr},
                                  {"language", 7},
                                  {"provider", true},
                                  {"model", json::array()},
                                  {"supabaseUrl", json::object()},
                                  {"supabaseAnonKey", 1.5},
                                  {"internalApiKey", false}}}) {
    // Each read starts only from the config given, so nothing carries over from one iteration to
    // the next.
    const auto read = CaptureConfig::read(config, default_proxy);
    EXPECT_EQ(read.auth_token, "") << config;
    EXPECT_EQ(read.stt_proxy_url, default_proxy) << config;
    EXPECT_EQ(read.language, "en") << config;
    EXPECT_EQ(read.provider, "deepgram") << config;
    EXPECT_EQ(read.model, "nova-3") << config;
    EXPECT_EQ(read.supabase_url, "") << config;
    EXPECT_EQ(read.supabase_anon_key, "") << config;
    EXPECT_EQ(read.internal_api_key, "") << config;
  }
}

TEST(CaptureConfig, StringsAreTakenUnchangedIncludingEmptyOnesAndKeysAreCaseSensitive) {
  // The spaces in " tok " survive, "Language" with a capital leaves language alone, and "extra" is
  // dropped without an error.
  const auto read = CaptureConfig::read(json{{"authToken", " tok "},
                                             {"sttProxyUrl", "http://127.0.0.1:8765"},
                                             {"language", ""},
                                             {"provider", "local"},
                                             {"model", "a b"},
                                             {"supabaseUrl", "http://x/"},
                                             {"supabaseAnonKey", "anon"},
                                             {"internalApiKey", "internal"},
                                             {"Language", "de"},
                                             {"extra", "ignored"}},
                                        default_proxy);
  EXPECT_EQ(read.auth_token, " tok ");
  EXPECT_EQ(read.stt_proxy_url, "http://127.0.0.1:8765");
  // An empty string counts as given: language stays empty rather than falling back to "en".
  EXPECT_EQ(read.language, "");
  EXPECT_EQ(read.provider, "local");
  EXPECT_EQ(read.model, "a b");
  EXPECT_EQ(read.supabase_url, "http://x/");
  EXPECT_EQ(read.supabase_anon_key, "anon");
  EXPECT_EQ(read.internal_api_key, "internal");
}

TEST(CaptureConfig, SwitchesAreOnUnlessTurnedOffByAJsonBoolean) {
  struct Switch {
    const char* key;
    // A pointer to member lets one loop run the same cases against both switches.
    bool CaptureConfig::*field;
  };
  for (const auto& [key, field] : {Switch{"systemAudio", &CaptureConfig::system_audio},
                                   Switch{"echoCancellation", &CaptureConfig::echo_cancellation}}) {
    std::string capitalised = key;
    // Turns "systemAudio" into "SystemAudio", a key that must not be matched, so the last case
    // shows that case matters.
    capitalised[0] = static_cast<char>(std::toupper(capitalised[0]));
    // Only the JSON boolean false turns a switch off. The string "false", the number 0, null, a
    // missing key and a non-object config all leave it on.
    const std::vector<std::pair<json, bool>> cases = {
        {json::object(), true},       {json(nullptr), true},
        {json{{key, true}}, true},    {json{{key, false}}, false},
        {json{{key, "false"}}, true}, {json{{key, 0}}, true},
        {json{{key, nullptr}}, true}, {json{{capitalised, false}}, true},
    };
    for (const auto& [config, on] : cases)
      EXPECT_EQ(CaptureConfig::read(config, default_proxy).*field, on) << config;
  }
  // One switch does not move the other.
  const CaptureConfig read = CaptureConfig::read(json{{"echoCancellation", false}}, default_proxy);
  EXPECT_TRUE(read.system_audio);
  EXPECT_FALSE(read.echo_cancellation);
}

}  // namespace
}  // namespace parlevo::audio
