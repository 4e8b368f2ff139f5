#pragma once
// Text from outside the program (the page's names, a peer's message, the system's paths and
// error descriptions) on its way into a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace parlevo::logging {

// How much of one outside text a log line carries: enough for any name, path or message the
// program expects, and a 1 MB string does not fill the 40000-byte log file by itself.
inline constexpr std::size_t printable_limit = 512;

// `text` as it may stand in a log line: every control character (C0 with the line ends, DEL,
// C1) and the Unicode line and paragraph separators become '?', so that outside text can
// neither end its log line nor forge the next one, nor steer a terminal that shows the log;
// bytes that are not UTF-8 become '?' as well. Everything else stays as it is. A text longer
// than `limit` bytes is cut on a character boundary and ends in "... (<n> bytes)", n being its
// whole length.
std::string printable(std::string_view text, std::size_t limit = printable_limit);

}  // namespace parlevo::logging
