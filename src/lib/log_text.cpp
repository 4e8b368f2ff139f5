/*
 * Copies outside text into a log-safe form, walking it one UTF-8 sequence at a time.
 * sequence_length() checks each sequence against the strict UTF-8 ranges, and breaks_lines() picks
 * out the characters that could end or forge a line. A byte that starts no valid sequence is
 * replaced on its own, so decoding resumes at the very next byte.
 */
#include "log_text.hpp"

#include <fmt/format.h>

namespace parlevo::logging {
namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80)
    return 1;
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0)
      second_low = 0xa0;  // no overlong forms
    if (lead == 0xed)
      second_high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0)
      second_low = 0x90;
    if (lead == 0xf4)
      second_high = 0x8f;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  // The second byte's allowed range depends on the lead: lead 0xE0 needs 0xA0 to 0xBF, for
  // example. A sequence cut short by the end of the text counts as invalid, and the size test runs
  // before any byte past the first is read.
  if (text.size() < length || byte(1) < second_low || byte(1) > second_high)
    return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!is_continuation(byte(i)))
      return 0;
  return length;
}

// Whether the character is a control character or a line or paragraph separator.
bool breaks_lines(std::string_view character) {
  const auto byte = [&character](std::size_t i) {
    return static_cast<unsigned char>(character[i]);
  };
  if (character.size() == 1)
    return byte(0) < 0x20 || byte(0) == 0x7f;
  if (character.size() == 2)
    return byte(0) == 0xc2 && byte(1) < 0xa0;  // C1: U+0080 to U+009F
  return character.size() == 3 && byte(0) == 0xe2 && byte(1) == 0x80 &&
         (byte(2) == 0xa8 || byte(2) == 0xa9);  // U+2028, U+2029
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
  std::string shown;
  shown.reserve(text.size() < limit ? text.size() : limit);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = sequence_length(text.substr(at));
    const std::size_t taken = length == 0 ? 1 : length;
    const std::string_view character = text.substr(at, taken);
    const bool replaced = length == 0 || breaks_lines(character);
    // The cut is made before a character that would pass the limit, so a multibyte character is
    // never split. With limit 3 and the text a, b, then a two-byte é, only "ab" fits.
    if (shown.size() + (replaced ? 1 : taken) > limit)
      break;
    if (replaced) {
      shown += '?';
    } else {
      shown += character;
    }
    at += taken;
  }
  if (at < text.size())
    shown += fmt::format("... ({} bytes)", text.size());
  return shown;
}

}  // namespace parlevo::logging
