#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace parlevo::dev {

// One final transcript posted to analyze-chunk, checked.
struct ChunkSubmission {
  std::int64_t interview_id = 0;
  std::string chunk_json;  // the "chunk" member exactly as the client wrote it
  std::string speaker;
  std::string text;
};

// Why a body was refused; what() is the reason given to the client.
class InvalidSubmission : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks a body of the form
//   {"chunk":{"confidence":n,"provider":any,"speaker":"...","text":"...","timestamp":"..."},
//    "interviewId":<int64>}
// Members beyond these are allowed; a member given twice is not, since its two readings
// could disagree. Throws InvalidSubmission.
ChunkSubmission parse_chunk_submission(std::string_view body);

}  // namespace parlevo::dev
