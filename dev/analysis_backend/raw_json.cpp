/*
 * Splits one JSON object into its members while keeping each value's original text. The full
 * nlohmann parser first rejects malformed input, then RawScanner walks the text by position and
 * returns string_views into the caller's buffer. raw_object_members drives the scanner through
 * brace, key, colon, value and comma in that order, and only keys are decoded. The returned views
 * stay valid only as long as the text they were taken from.
 */
#include "raw_json.hpp"

#include <nlohmann/json.hpp>

namespace parlevo::dev {
namespace {

// Walks JSON text by its structure only; values are delimited, not interpreted.
class RawScanner {
 public:
  explicit RawScanner(std::string_view text) : text_(text) {}

  void skip_whitespace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Skips whitespace first, so callers never have to call skip_whitespace before it.
  bool take(char expected) {
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == expected) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool at_end() {
    skip_whitespace();
    return pos_ == text_.size();
  }

  // Returns the token with its quotes and escapes intact. A backslash skips the next character, so
  // an escaped quote does not end the string. Unterminated text gives nullopt.
  std::optional<std::string_view> string_token() {
    skip_whitespace();
    const std::size_t start = pos_;
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      return std::nullopt;
    }
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\\') {
        ++pos_;
      } else if (text_[pos_] == '"') {
        ++pos_;
        return text_.substr(start, pos_ - start);
      }
    }
    return std::nullopt;
  }

  std::optional<std::string_view> value() {
    skip_whitespace();
    if (pos_ >= text_.size()) {
      return std::nullopt;
    }
    const std::size_t start = pos_;
    const char first = text_[pos_];
    if (first == '"') {
      return string_token();
    }
    if (first == '{' || first == '[') {
      return nested(start);
    }
    // Scalars (numbers, true, false, null) end at the first delimiter or whitespace, so "12, "
    // yields "12".
    while (pos_ < text_.size() &&
           std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  // Counts brackets of either kind without matching them, relying on the earlier accept check.
  // Strings are skipped whole, so brackets inside them are not counted. For {"a":[1]} depth goes
  // 1, 2, 1, 0 and the whole text is returned.
  std::optional<std::string_view> nested(std::size_t start) {
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!string_token()) {
          return std::nullopt;
        }
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return text_.substr(start, pos_ - start);
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<RawMember>> raw_object_members(std::string_view text) {
  // The structural walk below trusts the text to be well formed; the full parser checks it.
  if (!nlohmann::json::accept(text)) {
    return std::nullopt;
  }
  RawScanner scanner(text);
  if (!scanner.take('{')) {
    return std::nullopt;
  }
  std::vector<RawMember> members;
  if (scanner.take('}')) {
    // "{}" gives an empty list only if nothing but whitespace follows it.
    return scanner.at_end() ? std::optional(members) : std::nullopt;
  }
  do {
    const auto key = scanner.string_token();
    if (!key || !scanner.take(':')) {
      return std::nullopt;
    }
    const auto value = scanner.value();
    if (!value) {
      return std::nullopt;
    }
    // The key token still has its quotes and escapes, so parsing it as a JSON string decodes it.
    members.push_back({nlohmann::json::parse(*key).get<std::string>(), *value});
  } while (scanner.take(','));
  if (!scanner.take('}') || !scanner.at_end()) {
    return std::nullopt;
  }
  return members;
}

}  // namespace parlevo::dev
