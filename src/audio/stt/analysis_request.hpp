#pragma once
// The request that forwards one final transcript to the analysis backend's analyze-chunk
// function.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "audio/stt/server_address.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

inline constexpr std::string_view analysis_path = "/functions/v1/analyze-chunk";

// What every call of one reader shares: where the backend is, its credentials, the interview.
struct AnalysisTarget {
  std::string supabase_url;
  std::string anon_key;
  std::string internal_key;
  std::int64_t interview_id = 0;
};

struct AnalysisRequest {
  ServerAddress address;
  boost::beast::http::request<boost::beast::http::string_body> message;
};

// The POST for one transcript chunk. Fails, before any traffic, on an unparsable URL (an empty
// base gives the bare path) or a credential that a header may not hold.
Expected<AnalysisRequest> build_analysis_request(const AnalysisTarget& target,
                                                 const nlohmann::json& chunk);

}  // namespace parlevo::audio
