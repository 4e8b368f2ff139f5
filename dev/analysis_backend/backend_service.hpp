#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transcript_store.hpp"

namespace parlevo::dev {

class ConsoleLog;

struct BackendKeys {
  std::string anon_key;      // expected as "Authorization: Bearer <anon key>"
  std::string internal_key;  // expected as "x-internal-key: <internal key>"
};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The analysis backend's functions, independent of any socket:
//   POST /functions/v1/analyze-chunk          stores one final transcript
//   GET  /functions/v1/interview?interviewId=N  the interview's transcripts and figures;
//        &last=K lists only the newest K transcripts (the figures and `transcriptCount` still
//        count all of them)
// Both need the two keys. Browsers on the allowed origins get CORS headers, preflights
// included.
class BackendService {
 public:
  BackendService(BackendKeys keys, const std::filesystem::path& database,
                 std::vector<std::string> allowed_origins, ConsoleLog& log);

  HttpResponse handle(const HttpRequest& request);

 private:
  HttpResponse analyze_chunk(const HttpRequest& request);
  HttpResponse interview(const HttpRequest& request, std::string_view query_interview_id,
                         const std::optional<std::string>& query_last);
  bool authorized(const HttpRequest& request) const;
  void add_cors_headers(const HttpRequest& request, HttpResponse& response) const;

  BackendKeys keys_;
  TranscriptStore store_;
  std::vector<std::string> allowed_origins_;
  ConsoleLog& log_;
};

}  // namespace parlevo::dev
