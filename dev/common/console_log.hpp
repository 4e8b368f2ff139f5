#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

namespace parlevo::dev {

// Writes whole lines to a stream, each prefixed with the UTC time and flushed at once so
// that a terminal or a pipe sees it as it happens. Safe to use from several threads.
class ConsoleLog {
 public:
  explicit ConsoleLog(std::FILE* stream = stdout) : stream_(stream) {}

  void line(std::string_view message);

 private:
  std::mutex mutex_;
  std::FILE* stream_;
};

// The text with every control character (a newline or an escape sequence that a client put
// into its data) replaced by a space, fit to print on one terminal line.
std::string printable(std::string_view text);

}  // namespace parlevo::dev
