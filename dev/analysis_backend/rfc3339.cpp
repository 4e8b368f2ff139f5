/*
 * Converts between RFC 3339 text and UTC milliseconds. DigitReader is a forward-only cursor over
 * the text. parse_rfc3339 pulls fixed-width fields and separators from it in strict order and
 * fails on the first mismatch. It then checks value ranges and subtracts the zone offset.
 * format_rfc3339 always writes UTC as "+00:00" with three fraction digits.
 */
#include "rfc3339.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cctype>

namespace parlevo::dev {
namespace {

class DigitReader {
 public:
  explicit DigitReader(std::string_view text) : text_(text) {}

  // Reads exactly `digits` characters as a decimal number. On a short or non-digit run the
  // position is left unchanged.
  std::optional<int> number(std::size_t digits) {
    if (pos_ + digits > text_.size()) {
      return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text_[pos_ + i];
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
    }
    pos_ += digits;
    return value;
  }

  bool take(char expected) {
    if (pos_ < text_.size() && text_[pos_] == expected) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool take_any_of(std::string_view choices, char& taken) {
    if (pos_ < text_.size() && choices.find(text_[pos_]) != std::string_view::npos) {
      taken = text_[pos_++];
      return true;
    }
    return false;
  }

  bool at_digit() const {
    return pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])) != 0;
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<UtcMilliseconds> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  DigitReader in(text);
  const auto year = in.number(4);
  if (!year || !in.take('-'))
    return std::nullopt;
  const auto month = in.number(2);
  if (!month || !in.take('-'))
    return std::nullopt;
  const auto day = in.number(2);
  char separator = 0;
  if (!day || !in.take_any_of("Tt", separator))
    return std::nullopt;
  const auto hour = in.number(2);
  if (!hour || !in.take(':'))
    return std::nullopt;
  const auto minute = in.number(2);
  if (!minute || !in.take(':'))
    return std::nullopt;
  const auto second = in.number(2);
  if (!second)
    return std::nullopt;

  int millis = 0;
  if (in.take('.')) {
    if (!in.at_digit())
      return std::nullopt;
    // Fraction digits weigh 100, 10 and 1 ms. From the fourth digit on, scale is 0, so those
    // digits are consumed but add nothing. ".25" gives 200 + 50 = 250.
    for (int scale = 100; in.at_digit(); scale /= 10) {
      // at_digit was just checked, so number(1) cannot fail here.
      millis += *in.number(1) * scale;
    }
  }
  minutes offset{0};
  char zone = 0;
  if (!in.take_any_of("Zz+-", zone))
    return std::nullopt;
  if (zone == '+' || zone == '-') {
    const auto offset_hours = in.number(2);
    if (!offset_hours || !in.take(':'))
      return std::nullopt;
    const auto offset_minutes = in.number(2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59)
      return std::nullopt;
    // "+05:30" gives 330 minutes. Subtracting the offset below turns local time into UTC, so
    // 12:00+05:30 becomes 06:30Z.
    offset = hours(*offset_hours) + minutes(*offset_minutes);
    if (zone == '-')
      offset = -offset;
  }
  if (!in.at_end())
    return std::nullopt;

  // year_month_day::ok rejects impossible dates such as February 30; month and day were not
  // range-checked earlier.
  const year_month_day date{std::chrono::year(*year),
                            std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // A leap second (60) is accepted as RFC 3339 allows and lands on the next second.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  // A second of 60 simply adds one more second, carrying into the next minute.
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) +
         milliseconds(millis) - offset;
}

std::string format_rfc3339(UtcMilliseconds time) {
  // floor rather than truncation keeps the millisecond remainder in 0..999 for times before 1970
  // as well.
  const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(time);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}+00:00", whole_seconds,
                     (time - whole_seconds).count());
}

}  // namespace parlevo::dev
