/*
 * Builds the POST for one transcript chunk. The URL is parsed from the base plus the function
 * path, and both credential headers are checked before the message is filled. Any failure returns
 * its error and produces no request.
 */
#include "audio/stt/analysis_request.hpp"

#include "audio/stt/header_values.hpp"

namespace parlevo::audio {
namespace http = boost::beast::http;

Expected<AnalysisRequest> build_analysis_request(const AnalysisTarget& target,
                                                 const nlohmann::json& chunk) {
  auto address =
      parse_server_address(target.supabase_url + std::string(analysis_path), UrlFamily::http);
  if (!address)
    return fail(address.error());

  const std::string authorization = "Bearer " + target.anon_key;
  if (Status checked = check_header_value("Authorization", authorization); !checked)
    return fail(checked.error());
  if (Status checked = check_header_value("x-internal-key", target.internal_key); !checked)
    return fail(checked.error());

  AnalysisRequest request{std::move(*address), {}};
  auto& message = request.message;
  message.method(http::verb::post);
  message.target(request.address.target);
  message.version(11);
  message.set(http::field::host, request.address.authority);
  message.set(http::field::authorization, authorization);
  message.set("x-internal-key", target.internal_key);
  message.set(http::field::content_type, "application/json");
  // For example, the body is {"chunk":…,"interviewId":42} for interview 42.
  message.body() = nlohmann::json{{"chunk", chunk}, {"interviewId", target.interview_id}}.dump();
  // Sets Content-Length from the serialised body.
  message.prepare_payload();
  return request;
}

}  // namespace parlevo::audio
