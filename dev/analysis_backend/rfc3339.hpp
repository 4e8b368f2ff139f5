#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace parlevo::dev {

using UtcMilliseconds = std::chrono::sys_time<std::chrono::milliseconds>;

// Reads an RFC 3339 date-time such as "2025-03-01T12:00:00.250+00:00" or
// "2025-03-01T12:00:00Z" (digits beyond milliseconds are dropped). nullopt when malformed.
std::optional<UtcMilliseconds> parse_rfc3339(std::string_view text);

// "2025-03-01T12:00:00.250+00:00": always with milliseconds, always with a numeric offset.
std::string format_rfc3339(UtcMilliseconds time);

}  // namespace parlevo::dev
