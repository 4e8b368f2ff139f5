/*
 * Timestamped console lines written under a mutex, and client text flattened to one printable
 * line.
 */
#include "console_log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

namespace parlevo::dev {

void ConsoleLog::line(std::string_view message) {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // The line is formatted before the lock is taken, so threads contend only for the write and
  // flush.
  const std::string text = fmt::format("[{:%Y-%m-%d %H:%M:%S}Z] {}\n", now, message);
  const std::scoped_lock lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fflush(stream_);
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up, such as UTF-8 sequences, pass unchanged.
    if (byte < 0x20 || byte == 0x7f) {
      c = ' ';
    }
  }
  return out;
}

}  // namespace parlevo::dev
