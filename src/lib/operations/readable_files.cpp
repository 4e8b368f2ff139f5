/*
 * Decides which files the page may read and reads them with POSIX calls. Handed-over paths are
 * canonicalised and kept in a set under the mutex, while the own folders are looked up by name on
 * each check. read() requires an absolute path, resolves it and checks it with allows(). It then
 * opens the file without following a final link, checks the opened file's real path again through
 * /proc/self/fd, and reads a regular file no larger than the limit whole.
 */
#include "lib/operations/readable_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace parlevo {
namespace {

namespace fs = std::filesystem;

// Closes the descriptor on scope exit, so every early return in read() releases it; copying is
// deleted so it is closed only once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string last_error() {
  // Reads errno, so it must run right after the call that failed.
  return std::error_code(errno, std::generic_category()).message();
}

// Whether the resolved path `real` is `folder` or lies below it.
bool is_within(const fs::path& real, const fs::path& folder) {
  const fs::path relative = real.lexically_relative(folder);
  // "/d/app/x" against "/d/app" gives "x" (inside), "/d/other" gives "../other" (outside), and the
  // folder itself gives ".", which counts as inside.
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

ReadableFiles::ReadableFiles(const StandardFolders& folders) : folders_(folders) {}

void ReadableFiles::hand_over(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  for (const auto& path : paths) {
    std::error_code error;
    // A path that cannot be canonicalised, such as one that does not exist, is left out without
    // any error.
    auto real = fs::canonical(path, error);
    if (!error)
      handed_.insert(std::move(real));
  }
}

void ReadableFiles::forget_handed_files() {
  std::lock_guard lock(mutex_);
  handed_.clear();
}

std::vector<fs::path> ReadableFiles::own_folders() const {
  std::vector<fs::path> folders;
  for (const auto name : own_folder_names) {
    const auto folder = folders_.folder(name);
    // A folder name that cannot be looked up is skipped; the other folders still count.
    if (!folder)
      continue;
    // The folder itself may lie behind a link (a home folder on another disk) or not exist yet.
    std::error_code error;
    auto real = fs::weakly_canonical(*folder, error);
    if (!error)
      folders.push_back(std::move(real));
  }
  return folders;
}

bool ReadableFiles::allows(const fs::path& real) const {
  // The own folders are checked without the lock; the lock guards only `handed_`, which hand_over
  // and forget_handed_files change on the main thread.
  for (const auto& folder : own_folders())
    if (is_within(real, folder))
      return true;
  std::lock_guard lock(mutex_);
  return handed_.contains(real);
}

Expected<Bytes> ReadableFiles::read(const std::string& path, std::uintmax_t limit) const {
  // A relative path is refused before the disk is touched, with the same text as a forbidden one.
  if (path.empty() || path.front() != '/')
    return fail(std::string(refusal));
  std::error_code error;
  // weakly_canonical resolves links and ".." in the existing part even when the file is missing,
  // so a missing file outside gets the same refusal as an existing one.
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error || !allows(resolved))
    return fail(std::string(refusal));

  // Not through a link swapped in since, and without waiting on a pipe or taking a terminal.
  const FileDescriptor file(
      ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0)
    return fail(fmt::format("cannot read {}: {}", path, last_error()));
  // What was opened is judged again: a folder on the way may have been swapped for a link.
  const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", file.get()), error);
  if (error || !allows(opened))
    return fail(std::string(refusal));

  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return fail(fmt::format("cannot read {}: {}", path, last_error()));
  // Rejects directories, devices and fifos; O_NONBLOCK kept the open of a fifo from blocking.
  if (!S_ISREG(status.st_mode))
    return fail(fmt::format("{} is not a file", path));
  const auto size = static_cast<std::uintmax_t>(status.st_size);
  // The size comes from fstat on the open descriptor, so the limit applies to the file that is
  // read.
  if (size > limit)
    return fail(
        fmt::format("{} is too large for an image ({} bytes, at most {})", path, size, limit));

  Bytes data(size);
  std::size_t filled = 0;
  // read may return fewer bytes than asked, so the loop continues until the buffer is full,
  // retries on EINTR and stops at end of file.
  while (filled < data.size()) {
    const auto got = ::read(file.get(), data.data() + filled, data.size() - filled);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return fail(fmt::format("cannot read {}: {}", path, last_error()));
    if (got == 0)
      break;
    filled += static_cast<std::size_t>(got);
  }
  // A file that shrank after fstat ends early and is trimmed; one that grew is read only up to the
  // stat size, so the limit holds.
  data.resize(filled);
  return data;
}

}  // namespace parlevo
