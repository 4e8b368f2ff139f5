// Feeds arbitrary text to the handling of the proxy's messages, then does with the outcome what
// the reader does: writes the event's payload as the page would get it and builds the analysis
// call of a final transcript, whose chunk must be that payload exactly.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "audio/stt/analysis_request.hpp"
#include "audio/stt/proxy_messages.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlevo::audio;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto handled_at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(
      1'740'830'400'000'000'000 + static_cast<std::int64_t>(size) * 1'000'003));

  const ProxyMessageOutcome outcome = interpret_proxy_message(text, "interviewer", handled_at);
  if (!outcome.event) {
    if (outcome.forward_transcript)
      broken("forwarding without an event");
    return 0;
  }
  const std::string written = outcome.event->payload.dump();
  if (!outcome.forward_transcript)
    return 0;

  if (outcome.event->name != "transcript" || outcome.event->payload.size() != 5)
    broken("a forwarded event that is not a transcript chunk");
  const AnalysisTarget target{"https://project.supabase.co", "anon", "internal", -5};
  const auto request = build_analysis_request(target, outcome.event->payload);
  if (!request.ok())
    broken("no analysis call for a transcript");
  if (request->message.body() != "{\"chunk\":" + written + ",\"interviewId\":-5}")
    broken("the chunk sent differs from the event's payload");
  return 0;
}
