/*
 * Turns each parsed HTTP request into a JSON response for the two functions, without touching any
 * socket. handle checks the target, the path, a CORS preflight, the method and the two keys, in
 * that order. It then hands off to analyze_chunk, which validates a body and adds it to the
 * transcript store, or to interview, which reads back every stored chunk of one interview,
 * computes figures from all of them and lists some or all. Every answer, errors included, is built
 * by json_response and then gets CORS headers from add_cors_headers. The store and the log are
 * shared by all requests that one instance handles.
 */
#include "backend_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "chunk_submission.hpp"
#include "common/console_log.hpp"
#include "common/secrets.hpp"
#include "interview_figures.hpp"

namespace parlevo::dev {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

constexpr std::string_view kAnalyzeChunkPath = "/functions/v1/analyze-chunk";
constexpr std::string_view kInterviewPath = "/functions/v1/interview";

// Builds every response this service sends. Keep-alive mirrors the request, and HttpServer reads
// it to decide whether to keep the connection. prepare_payload sets Content-Length from the body,
// so the body must be in place before it runs.
HttpResponse json_response(const HttpRequest& request, http::status status, std::string body) {
  HttpResponse response{status, request.version()};
  response.set(http::field::server, "parlevo-analysis-backend");
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// The reason goes through nlohmann's serializer, so any quotes or control characters in it come
// out escaped.
HttpResponse error_response(const HttpRequest& request, http::status status,
                            std::string_view reason) {
  return json_response(request, status, json{{"error", reason}}.dump());
}

// Accepts only a whole base-10 int64 with an optional leading minus. "42" gives 42, while "",
// "+42", "42x" and "9223372036854775808" all give nullopt, through a parse error or unread
// trailing text.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Re-parses a stored chunk into what the figures need. A timestamp that does not parse as RFC 3339
// becomes a default UtcMilliseconds instead of failing the request. json::at throws if a member is
// missing.
TranscriptLine line_of(const StoredChunk& stored) {
  const json chunk = json::parse(stored.chunk_json);
  return {chunk.at("speaker").get<std::string>(), chunk.at("text").get<std::string>(),
          chunk.at("confidence").get<double>(),
          parse_rfc3339(chunk.at("timestamp").get<std::string>()).value_or(UtcMilliseconds{})};
}

// wordsPerMinute is written as null while the interview spans less than
// kMinimumSpanForRateSeconds, so a client can tell "not yet known" from a rate of zero.
json figures_json(const InterviewFigures& figures) {
  json speakers = json::object();
  for (const auto& [name, speaker] : figures.speakers) {
    speakers[name] = {
        {"averageConfidence", speaker.average_confidence()},
        {"fillerWords", speaker.filler_words},
        {"questions", speaker.questions},
        {"transcripts", speaker.transcripts},
        {"words", speaker.words},
        {"wordsPerMinute",
         speaker.words_per_minute ? json(*speaker.words_per_minute) : json(nullptr)},
    };
  }
  return {{"spanSeconds", figures.span_seconds}, {"speakers", std::move(speakers)}};
}

// The stored chunk goes out as the very text that was received, so a reader can compare it
// byte for byte; it was checked to be a JSON object when it was stored.
std::string transcript_json(const StoredChunk& stored) {
  // Doubled braces are literal braces in fmt. received_at is serialised by nlohmann rather than
  // inserted as is, so it comes out as a JSON value.
  return fmt::format(R"({{"chunk":{},"id":{},"receivedAt":{}}})", stored.chunk_json, stored.id,
                     json(stored.received_at).dump());
}

}  // namespace

BackendService::BackendService(BackendKeys keys, const std::filesystem::path& database,
                               std::vector<std::string> allowed_origins, ConsoleLog& log)
    : keys_(std::move(keys)),
      store_(database),
      allowed_origins_(std::move(allowed_origins)),
      log_(log) {
  // An empty key would let a request without the header through.
  if (keys_.anon_key.empty() || keys_.internal_key.empty()) {
    throw std::invalid_argument("both the anon key and the internal key must be set");
  }
}

// The checks run in this order for three reasons. An unknown path is a 404 for anyone. A preflight
// needs no keys, because browsers send preflights without the Authorization or x-internal-key
// headers. A wrong method gets a 405 before the keys are looked at.
HttpResponse BackendService::handle(const HttpRequest& request) {
  const auto target = boost::urls::parse_origin_form(request.target());
  HttpResponse response = [&] {
    if (!target) {
      return error_response(request, http::status::bad_request, "malformed request target");
    }
    const std::string path = target->path();
    // path() excludes the query, so "/functions/v1/interview?interviewId=3" still matches.
    if (path != kAnalyzeChunkPath && path != kInterviewPath) {
      return error_response(request, http::status::not_found, "no such function");
    }
    if (request.method() == http::verb::options) {
      HttpResponse preflight = json_response(request, http::status::no_content, "");
      preflight.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
      preflight.set(http::field::access_control_allow_headers,
                    "authorization, x-internal-key, content-type");
      preflight.set(http::field::access_control_max_age, "600");
      return preflight;
    }
    // analyze-chunk takes only POST and interview takes only GET. The Allow header below names
    // that one method plus OPTIONS, e.g. "GET, OPTIONS".
    const http::verb expected = path == kAnalyzeChunkPath ? http::verb::post : http::verb::get;
    if (request.method() != expected) {
      HttpResponse refused =
          error_response(request, http::status::method_not_allowed, "method not allowed");
      refused.set(http::field::allow, std::string(http::to_string(expected)) + ", OPTIONS");
      return refused;
    }
    if (!authorized(request)) {
      return error_response(request, http::status::unauthorized,
                            "missing or wrong Authorization bearer key or x-internal-key");
    }
    if (path == kAnalyzeChunkPath) {
      return analyze_chunk(request);
    }
    const auto params = target->params();
    // A parameter given without '=', as in "?last", has no value and counts as absent, just like a
    // missing one.
    const auto parameter = [&](std::string_view key) -> std::optional<std::string> {
      const auto found = params.find(key);
      if (found == params.end() || !(*found).has_value) {
        return std::nullopt;
      }
      return (*found).value;
    };
    // A missing interviewId becomes "", which parse_int64 rejects, so it ends in the same 400 as a
    // malformed one.
    return interview(request, parameter("interviewId").value_or(""), parameter("last"));
  }();
  // CORS headers go on every outcome, errors included, so a page on an allowed origin can read why
  // it was refused.
  add_cors_headers(request, response);
  return response;
}

bool BackendService::authorized(const HttpRequest& request) const {
  const auto bearer = bearer_token(request[http::field::authorization]);
  // Both keys are always compared, so the time taken does not tell which one was wrong.
  const bool anon_ok = secrets_equal(bearer.value_or(""), keys_.anon_key) && bearer.has_value();
  const bool internal_ok = secrets_equal(request["x-internal-key"], keys_.internal_key);
  return anon_ok && internal_ok;
}

void BackendService::add_cors_headers(const HttpRequest& request, HttpResponse& response) const {
  const std::string_view origin = request[http::field::origin];
  // Vary: Origin is set whether or not the origin is allowed, so a cache never hands one origin's
  // response to another. The origin must equal an entry exactly, scheme and port included.
  response.set(http::field::vary, "Origin");
  if (std::ranges::find(allowed_origins_, origin) != allowed_origins_.end()) {
    response.set(http::field::access_control_allow_origin, origin);
  }
}

HttpResponse BackendService::analyze_chunk(const HttpRequest& request) {
  ChunkSubmission submission;
  try {
    submission = parse_chunk_submission(request.body());
  } catch (const InvalidSubmission& invalid) {
    return error_response(request, http::status::bad_request, invalid.what());
  }
  // The receipt time, truncated to whole milliseconds, comes from the server's clock. The chunk's
  // own timestamp stays inside chunk_json.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  try {
    store_.add(submission.interview_id, now, submission.chunk_json);
  } catch (const sqlite::Error& error) {
    log_.line(fmt::format("storing a transcript failed: {}", error.what()));
    return error_response(request, http::status::internal_server_error,
                          "the transcript could not be stored");
  }
  log_.line(fmt::format("interview {} · {}: {}", submission.interview_id, submission.speaker,
                        printable(submission.text)));
  return json_response(request, http::status::ok, R"({"ok":true})");
}

HttpResponse BackendService::interview(const HttpRequest& request,
                                       std::string_view query_interview_id,
                                       const std::optional<std::string>& query_last) {
  const auto interview_id = parse_int64(query_interview_id);
  if (!interview_id) {
    return error_response(request, http::status::bad_request,
                          "interviewId must be a 64-bit integer");
  }
  // last is optional, but when given it must parse and be at least 0, so "last=-1" and "last=abc"
  // both give a 400.
  const auto last = query_last ? parse_int64(*query_last) : std::nullopt;
  if (query_last && (!last || *last < 0)) {
    return error_response(request, http::status::bad_request,
                          "last must be a non-negative integer");
  }
  std::vector<StoredChunk> stored;
  try {
    stored = store_.chunks_of(*interview_id);
  } catch (const sqlite::Error& error) {
    log_.line(fmt::format("reading transcripts failed: {}", error.what()));
    return error_response(request, http::status::internal_server_error,
                          "the transcripts could not be read");
  }
  // The figures cover every stored transcript; the list only the newest `last`, so that a page
  // polling the figures of a long interview does not fetch all of it each time.
  const std::size_t listed_from =
      last && static_cast<std::uint64_t>(*last) < stored.size() ? stored.size() - *last : 0;
  std::vector<TranscriptLine> lines;
  std::string transcripts;
  // Every chunk feeds the figures, but only indices from listed_from on are listed. With 10
  // chunks, last=3 lists indices 7 to 9, last=0 lists none, and last=12 or no last lists all 10,
  // in the order chunks_of returned them.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    lines.push_back(line_of(stored[i]));
    if (i >= listed_from) {
      // Items are comma-joined by hand because each transcript_json result goes into the array as
      // is.
      transcripts += (transcripts.empty() ? "" : ",") + transcript_json(stored[i]);
    }
  }
  // transcriptCount is the full stored count, not the number listed.
  return json_response(
      request, http::status::ok,
      fmt::format(R"({{"figures":{},"interviewId":{},"transcriptCount":{},"transcripts":[{}]}})",
                  figures_json(interview_figures(lines)).dump(), *interview_id, stored.size(),
                  transcripts));
}

}  // namespace parlevo::dev
