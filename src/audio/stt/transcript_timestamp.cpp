/*
 * Writes an instant as RFC 3339 UTC text with the shortest exact fraction of 0, 3, 6 or 9 digits.
 */
#include "audio/stt/transcript_timestamp.hpp"

#include <fmt/format.h>

namespace parlevo::audio {

std::string format_transcript_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor (not a cast) rounds earlier instants down to their day, so the time of day stays within
  // [0, 24h).
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const auto since_midnight = floor<nanoseconds>(when - day);
  const hh_mm_ss time{floor<seconds>(since_midnight)};
  const auto nanos = (since_midnight - floor<seconds>(since_midnight)).count();

  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  // 12:00:00.250 leaves nanos = 250000000, a multiple of 10^6, so ".250" is appended.
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0)
      text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  text += "+00:00";
  return text;
}

}  // namespace parlevo::audio
