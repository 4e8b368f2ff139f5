/*
 * Validates an analyze-chunk body in two layers. nlohmann checks that it is well-formed JSON and
 * types single values, while raw_object_members splits objects into members without
 * re-serialising, so the chunk can be kept exactly as sent. Each required member is looked up by
 * key, parsed on its own and checked. The first failure throws InvalidSubmission with a reason
 * meant for the client.
 */
#include "chunk_submission.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "raw_json.hpp"
#include "rfc3339.hpp"

namespace parlevo::dev {
namespace {

using nlohmann::json;

// Rejects a repeated key, e.g. {"text":"a","text":"b"}, so that find, which returns the first
// match, is the only reading.
std::vector<RawMember> members_of(std::string_view text, std::string_view what) {
  auto members = raw_object_members(text);
  if (!members) {
    throw InvalidSubmission(std::string(what) + " must be a JSON object");
  }
  std::set<std::string_view> seen;
  for (const RawMember& member : *members) {
    if (!seen.insert(member.key).second) {
      throw InvalidSubmission(std::string(what) + " has the member \"" + member.key + "\" twice");
    }
  }
  return std::move(*members);
}

std::optional<std::string_view> find(const std::vector<RawMember>& members, std::string_view key) {
  const auto it = std::ranges::find(members, key, &RawMember::key);
  return it == members.end() ? std::nullopt : std::optional(it->value);
}

// where prefixes the message: "" at the top level and "chunk." inside the chunk, giving e.g.
// "chunk.text is missing".
std::string_view required(const std::vector<RawMember>& members, std::string_view key,
                          std::string_view where) {
  const auto value = find(members, key);
  if (!value) {
    throw InvalidSubmission(std::string(where) + std::string(key) + " is missing");
  }
  return *value;
}

// An integer above INT64_MAX, e.g. 9223372036854775808, is read as unsigned and refused here
// instead of being wrapped by get<int64_t>. 1.0 is a float and "42" a string, so both reach the
// throw below.
std::int64_t interview_id_of(std::string_view raw) {
  const json value = json::parse(raw);
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw InvalidSubmission("interviewId is outside the signed 64-bit range");
    }
    return value.get<std::int64_t>();
  }
  throw InvalidSubmission("interviewId must be an integer");
}

std::string string_member(std::string_view raw, std::string_view name) {
  const json value = json::parse(raw);
  if (!value.is_string()) {
    throw InvalidSubmission("chunk." + std::string(name) + " must be a string");
  }
  return value.get<std::string>();
}

}  // namespace

ChunkSubmission parse_chunk_submission(std::string_view body) {
  // Checking the whole body first means every raw member value parsed later is itself valid JSON.
  if (!json::accept(body)) {
    throw InvalidSubmission("the body is not valid JSON");
  }
  const auto top = members_of(body, "the body");
  ChunkSubmission submission;
  submission.interview_id = interview_id_of(required(top, "interviewId", ""));
  const std::string_view chunk_raw = required(top, "chunk", "");
  const auto chunk = members_of(chunk_raw, "chunk");

  if (!json::parse(required(chunk, "confidence", "chunk.")).is_number()) {
    throw InvalidSubmission("chunk.confidence must be a number");
  }
  required(chunk, "provider", "chunk.");  // any kind: a provider may report null
  submission.speaker = string_member(required(chunk, "speaker", "chunk."), "speaker");
  if (submission.speaker != "interviewer" && submission.speaker != "candidate") {
    throw InvalidSubmission(R"(chunk.speaker must be "interviewer" or "candidate")");
  }
  submission.text = string_member(required(chunk, "text", "chunk."), "text");
  if (submission.text.empty()) {
    throw InvalidSubmission("chunk.text is empty");
  }
  if (!parse_rfc3339(string_member(required(chunk, "timestamp", "chunk."), "timestamp"))) {
    throw InvalidSubmission("chunk.timestamp must be an RFC 3339 date-time");
  }
  submission.chunk_json = std::string(chunk_raw);
  return submission;
}

}  // namespace parlevo::dev
