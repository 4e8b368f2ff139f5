#pragma once
// The reader's HTTP client for forwarding final transcripts to the analysis backend.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "audio/stt/analysis_request.hpp"
#include "audio/stt/network.hpp"
#include "lib/expected.hpp"

namespace parlevo::audio {

// A backend that accepts the request and never answers would otherwise hold back every later
// message of the speaker until the session ends.
inline constexpr std::chrono::seconds analysis_call_bound{10};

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
  // Made on the first HTTPS call, then kept; null when the trust store cannot be loaded.
  boost::asio::ssl::context* tls_context();

  AnalysisTarget target_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace parlevo::audio
