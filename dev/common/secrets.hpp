#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlevo::dev {

class Options;

// Compares two secrets in time that depends only on their lengths, so that a client cannot
// learn a key byte by byte from response times.
bool secrets_equal(std::string_view given, std::string_view expected);

// The value of a secret option given either inline ("--name value") or, so that it stays out
// of the process list, as a file ("--name-file path", surrounding whitespace trimmed).
// Throws std::invalid_argument when both or an unreadable file are given.
std::optional<std::string> secret_option(const Options& options, std::string_view name);

// The token of an "Authorization: Bearer <token>" value; nullopt for any other scheme.
std::optional<std::string_view> bearer_token(std::string_view authorization);

}  // namespace parlevo::dev
