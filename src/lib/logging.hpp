#pragma once
// The program's one logging facility. Records go to every registered output, each output
// writing a whole line under a lock of its own so that lines from different threads never
// interleave. Lines have the form "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in UTC.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "expected.hpp"

namespace parlevo::logging {

enum class Level { error, warn, info, debug, trace };

std::string_view level_name(Level level);

// Target of the program's own records about capture, streaming and devices.
inline constexpr std::string_view audio_target = "app_lib::audio";

// Formats one line, line end included.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message);

class Output {
 public:
  virtual ~Output() = default;
  // Writes one formatted line (with its line end). Failures are the output's own to report.
  virtual void write(std::string_view line) = 0;
};

class StandardOutput final : public Output {
 public:
  void write(std::string_view line) override;

 private:
  std::mutex mutex_;
};

// The log file. It is kept below a size limit by starting it anew: at open when it already
// holds `limit` bytes or more, and before a line that would take a non-empty file past the limit.
// Every line is written through to the file before write() returns.
class FileOutput final : public Output {
 public:
  static constexpr std::uintmax_t default_limit = 40000;

  static Expected<std::unique_ptr<FileOutput>> open(std::filesystem::path path,
                                                    std::uintmax_t limit = default_limit);
  ~FileOutput() override;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  void write(std::string_view line) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  FileOutput(std::filesystem::path path, std::uintmax_t limit);
  Status open_file();
  Status rotate();

  std::mutex mutex_;
  std::filesystem::path path_;
  std::uintmax_t limit_;
  std::uintmax_t size_ = 0;
  int fd_ = -1;
};

class Logger {
 public:
  explicit Logger(std::vector<std::shared_ptr<Output>> outputs) : outputs_(std::move(outputs)) {}

  void write(Level level, std::string_view target, std::string_view message) const;
  // The threshold lets every level through.
  bool enabled(Level) const { return true; }

 private:
  std::vector<std::shared_ptr<Output>> outputs_;
};

// The process-wide log sink. Before one is installed, records are dropped.
void install(std::shared_ptr<const Logger> logger);
std::shared_ptr<const Logger> installed();
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level))
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, audio_target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, audio_target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, audio_target, format, std::forward<Args>(args)...);
}

}  // namespace parlevo::logging
