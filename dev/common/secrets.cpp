/*
 * Helpers for secrets: length-only-timed comparison, reading a token inline or from a file, and
 * extracting a bearer token.
 */
#include "secrets.hpp"

#include <openssl/crypto.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "command_line.hpp"

namespace parlevo::dev {

bool secrets_equal(std::string_view given, std::string_view expected) {
  // Different lengths return at once, so timing shows only whether the lengths match.
  if (given.size() != expected.size()) {
    return false;
  }
  // Two empty strings are equal without a call to CRYPTO_memcmp.
  return given.empty() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::optional<std::string> secret_option(const Options& options, std::string_view name) {
  const std::string file_option = std::string(name) + "-file";
  auto inline_value = options.get(name);
  const auto file = options.get(file_option);
  if (inline_value && file) {
    throw std::invalid_argument("give either --" + std::string(name) + " or --" + file_option);
  }
  if (!file) {
    return inline_value;
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    throw std::invalid_argument("cannot read --" + file_option + " " + *file);
  }
  std::ostringstream content;
  content << in.rdbuf();
  std::string value = content.str();
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    throw std::invalid_argument("--" + file_option + " " + *file + " is empty");
  }
  const auto last = value.find_last_not_of(" \t\r\n");
  // Surrounding whitespace is trimmed: a file holding "  abc\n" gives "abc"; an all-whitespace
  // file threw above.
  return value.substr(first, last - first + 1);
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  // The match is case-sensitive and needs exactly this prefix, so "bearer abc" gives nullopt.
  if (!authorization.starts_with(kScheme)) {
    return std::nullopt;
  }
  return authorization.substr(kScheme.size());
}

}  // namespace parlevo::dev
