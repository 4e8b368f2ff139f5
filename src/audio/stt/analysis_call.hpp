#pragma once
// Forwarding of final transcripts to the analysis backend's analyze-chunk function.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "audio/stt/network.hpp"
#include "audio/stt/server_address.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

inline constexpr std::string_view analysis_path = "/functions/v1/analyze-chunk";

// A backend that accepts the request and never answers would otherwise hold back every later
// message of the speaker until the session ends.
inline constexpr std::chrono::seconds analysis_call_bound{10};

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

// The reader's HTTP client: one per reader, used for each of its calls in turn.
class AnalysisClient {
 public:
  explicit AnalysisClient(AnalysisTarget target) : target_(std::move(target)) {}

  // Posts the chunk and waits for the answer, at most analysis_call_bound. Every outcome is
  // dropped: the backend's answer is not looked at and failures are not reported. Runs on a
  // strand; cancelling the caller abandons the call.
  boost::asio::awaitable<void> forward(const nlohmann::json& chunk);

 private:
  boost::asio::awaitable<boost::system::error_code> send(AnalysisRequest& request,
                                                         Deadline deadline);
  // Made on the first HTTPS call, then kept.
  Expected<boost::asio::ssl::context*> tls_context();

  AnalysisTarget target_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace parlevo::audio
