/*
 * Turns a WebSocket request target into a StreamRequest and judges the audio format it names.
 * parse_stream_target parses the target as an origin-form URL with Boost.URL, rejects any path
 * other than "/ws", and reads each query parameter through param. format_problem then compares the
 * three format fields with the one accepted combination and, when they differ, builds its message
 * through shown.
 */
#include "stream_request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace parlevo::dev {
namespace {

// A missing key and a key written without "=" both count as absent; when a key repeats, find
// returns its first occurrence.
std::optional<std::string> param(const boost::urls::url_view& url, std::string_view key) {
  const auto params = url.params();
  const auto it = params.find(key);
  if (it == params.end() || !(*it).has_value) {
    return std::nullopt;
  }
  return std::string((*it).value);
}

std::string shown(const std::optional<std::string>& value) {
  return value ? "'" + *value + "'" : std::string("missing");
}

}  // namespace

// The comparison is on exact text, so "16000.0", "LINEAR16" or a missing field each produce the
// message.
std::optional<std::string> StreamRequest::format_problem() const {
  if (sample_rate == "16000" && channels == "1" && encoding == "linear16") {
    return std::nullopt;
  }
  return "unsupported audio format (sample_rate " + shown(sample_rate) + ", channels " +
         shown(channels) + ", encoding " + shown(encoding) +
         "): this proxy decodes sample_rate=16000, channels=1, encoding=linear16 only";
}

std::optional<StreamRequest> parse_stream_target(std::string_view target) {
  const auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed || parsed->path() != "/ws") {
    return std::nullopt;
  }
  const boost::urls::url_view& url = *parsed;
  return StreamRequest{
      .provider = param(url, "provider").value_or(""),
      .language = param(url, "language").value_or(""),
      .model = param(url, "model").value_or(""),
      .channels = param(url, "channels"),
      .sample_rate = param(url, "sample_rate"),
      .encoding = param(url, "encoding"),
  };
}

}  // namespace parlevo::dev
