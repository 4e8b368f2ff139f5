/*
 * Implements the header value checks, refusing every control character except horizontal tab.
 */
#include "audio/stt/header_values.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace parlevo::audio {

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned cast keeps UTF-8 bytes above 0x7f from reading as negative and failing.
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

Status check_header_value(std::string_view name, std::string_view value) {
  if (is_valid_header_value(value))
    return {};
  return fail(fmt::format("invalid {} header value: it holds a control character", name));
}

}  // namespace parlevo::audio
