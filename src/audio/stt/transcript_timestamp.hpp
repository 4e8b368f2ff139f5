#pragma once
// The timestamp of a transcript: RFC 3339 in UTC with the offset written as "+00:00".

#include <chrono>
#include <string>

namespace parlevo::audio {

// The date, "T", the time to the second, then a fraction of 3, 6 or 9 digits (the shortest one
// that is exact) only when the sub-second part is not zero, then "+00:00".
// 2025-03-01T12:00:00.250+00:00, 2025-03-01T12:00:00+00:00.
std::string format_transcript_timestamp(std::chrono::system_clock::time_point when);

}  // namespace parlevo::audio
