#pragma once
// Text from outside the program (a peer's message, a name it sent) on its way into a log line.

#include <string>
#include <string_view>

namespace parlevo::logging {

// `text` with every control character (C0, line ends included, and DEL) replaced by '?', so that
// outside text can neither end its log line nor forge the next one. Every other byte stays as
// it is, UTF-8 sequences included.
std::string printable(std::string_view text);

}  // namespace parlevo::logging
