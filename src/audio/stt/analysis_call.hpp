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

// The reader's HTTP client: one per reader, used for each of its calls in turn. It keeps its
// connection to the backend open between calls while the backend allows it, and opens a new
// one when the backend has closed it. A request is never sent twice: a call that fails is
// dropped, and only the next call opens a new connection.
class AnalysisClient {
 public:
  explicit AnalysisClient(AnalysisTarget target);
  ~AnalysisClient();
  AnalysisClient(AnalysisClient&&) noexcept;
  AnalysisClient& operator=(AnalysisClient&&) noexcept;

  // Posts the chunk and waits for the answer, at most analysis_call_bound, connecting first
  // when no open connection is kept. Every outcome is dropped: the backend's answer is not
  // looked at and failures are not reported. Runs on a strand; cancelling the caller abandons
  // the call.
  boost::asio::awaitable<void> forward(const nlohmann::json& chunk);

 private:
  class Connection;

  boost::asio::awaitable<std::unique_ptr<Connection>> connect(const ServerAddress& address,
                                                              Deadline deadline);
  // Made on the first HTTPS call, then kept; null when the trust store cannot be loaded.
  boost::asio::ssl::context* tls_context();

  AnalysisTarget target_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<Connection> kept_;  // open and idle between calls, or null
};

}  // namespace parlevo::audio
