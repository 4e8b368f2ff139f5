/*
 * Implements the process-wide logger: one formatted UTC line is built per record and handed to
 * each output in turn. The installed Logger sits in an atomic shared pointer, so install() may
 * replace it while other threads write, and a writer keeps the logger it loaded alive until it
 * finishes. FileOutput writes with raw POSIX calls and keeps a running byte count, starting the
 * file anew when the count would pass its limit.
 */
#include "logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <system_error>

#include "log_text.hpp"

namespace parlevo::logging {
namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

void report_lost_record(std::string_view what) {
  // The log itself failed, so standard error is the only place left to say so.
  std::fprintf(stderr, "Parlevo: log record lost: %.*s\n", static_cast<int>(what.size()),
               what.data());
}

// Writes the whole buffer, resuming after partial writes and interruptions.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write leaves the rest of the buffer for the next pass, and EINTR retries without
    // advancing.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// A function-local static, so the holder exists before the first install(). It starts empty, so
// records are dropped until then.
std::atomic<std::shared_ptr<const Logger>>& process_logger() {
  static std::atomic<std::shared_ptr<const Logger>> logger;
  return logger;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  // Reached only for a value outside the enumeration.
  return "TRACE";
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message) {
  // Sub-second precision is floored away, so 12:00:05.9 prints as 12:00:05.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     level_name(level), target, message);
}

void StandardOutput::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cout.flush();
}

Expected<std::unique_ptr<FileOutput>> FileOutput::open(std::filesystem::path path,
                                                       std::uintmax_t limit) {
  std::unique_ptr<FileOutput> output(new FileOutput(std::move(path), limit));
  if (Status opened = output->open_file(); !opened)
    return fail(opened.error());
  if (output->size_ >= output->limit_) {
    if (Status rotated = output->rotate(); !rotated)
      return fail(rotated.error());
  }
  return output;
}

FileOutput::FileOutput(std::filesystem::path path, std::uintmax_t limit)
    : path_(std::move(path)), limit_(limit) {}

FileOutput::~FileOutput() {
  if (fd_ >= 0)
    ::close(fd_);
}

Status FileOutput::open_file() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0)
    return fail(fmt::format("cannot open {}: {}", path_.string(), errno_text(errno)));
  // O_APPEND already makes every write land at the end, so the seek only learns the current size.
  // If the seek fails, the size counts from zero.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  size_ = end < 0 ? 0 : static_cast<std::uintmax_t>(end);
  return {};
}

Status FileOutput::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Rotation deletes the file rather than truncating it. A file that is already gone (ENOENT) is
  // not an error.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("cannot delete {}: {}", path_.string(), errno_text(errno)));
  if (Status opened = open_file(); !opened)
    return opened;
  size_ = 0;
  return {};
}

void FileOutput::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  // A closed descriptor, left by a failed rotation, is retried on every write. An empty file
  // always takes the line, so a line longer than the limit is still written. With limit 40000,
  // size 39990 and a 20-byte line, the file is started anew and the line goes in first.
  if (fd_ < 0 || (size_ != 0 && size_ + line.size() > limit_)) {
    if (Status rotated = rotate(); !rotated) {
      report_lost_record(rotated.error());
      return;
    }
  }
  if (Status written = write_all(fd_, line); !written) {
    report_lost_record(fmt::format("cannot write {}: {}", path_.string(), written.error()));
    return;
  }
  size_ += line.size();
}

void Logger::write(Level level, std::string_view target, std::string_view message) const {
  // Every record is one line, whatever text a caller passed on uncleaned: its control
  // characters are replaced here too (its length is the caller's to cut).
  const std::string line = format_line(std::chrono::system_clock::now(), level, target,
                                       printable(message, message.size()));
  for (const auto& output : outputs_)
    output->write(line);
}

void install(std::shared_ptr<const Logger> logger) {
  process_logger().store(std::move(logger));
}

std::shared_ptr<const Logger> installed() {
  return process_logger().load();
}

bool enabled(Level level) {
  const auto logger = installed();
  return logger && logger->enabled(level);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (const auto logger = installed())
    logger->write(level, target, message);
}

}  // namespace parlevo::logging
