#pragma once
// Checks of the header values that the program builds from outside text (tokens and keys that
// the page sends). The HTTP writer copies values as they are, so a value holding a line break
// could end the header early and smuggle further headers or a second request into the
// connection. Such a value fails the request before anything is sent.

#include <string_view>

#include "lib/expected.hpp"

namespace parlevo::audio {

// True when every byte may stand in a header value: visible characters, space, horizontal tab
// and the bytes of UTF-8 text (0x80 and above). CR, LF, NUL, the other control characters and
// DEL may not.
bool is_valid_header_value(std::string_view value);

// Fails with a text that names the header but not its value: values are often secrets.
Status check_header_value(std::string_view name, std::string_view value);

}  // namespace parlevo::audio
