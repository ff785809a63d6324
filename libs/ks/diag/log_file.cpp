#include "ks/diag/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ks::diag {
namespace {

// Only a regular file reached without a link is a log: a link in its place could aim the
// appends at any file of the user's, and a FIFO would block the opening process.
int open_log_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<LogFile>, std::error_code> LogFile::open(std::filesystem::path path,
                                                                       std::uint64_t cap) {
  const int fd = open_log_for_append(path);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::unique_ptr<LogFile> file(new LogFile(std::move(path), cap, fd));
  std::lock_guard lock(file->mu_);
  file->rotate_if_full();
  return file;
}

LogFile::LogFile(std::filesystem::path path, std::uint64_t cap, int fd)
    : path_(std::move(path)),
      cap_(std::max<std::uint64_t>(cap, 1)),
      check_every_(std::clamp<std::uint64_t>(cap / 16, 1, 64 * 1024)),
      fd_(fd) {}

LogFile::~LogFile() {
  ::close(fd_);
}

std::filesystem::path LogFile::rotated_path(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  p += ".1";
  return p;
}

void LogFile::write(std::string_view text) {
  std::lock_guard lock(mu_);
  since_check_ += text.size();
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (since_check_ >= check_every_) {
    since_check_ = 0;
    rotate_if_full();
  }
}

void LogFile::rotate_if_full() {
  struct stat mine {};
  if (::fstat(fd_, &mine) != 0 || static_cast<std::uint64_t>(mine.st_size) < cap_) return;
  // Processes sharing the file rotate it one at a time: the lock is on the full file itself, and
  // whoever holds it checks that the name still means that file before renaming it. A process
  // that finds the name taken by a newer file just moves on to it.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  struct stat named {};
  if (::stat(path_.c_str(), &named) == 0 && named.st_dev == mine.st_dev &&
      named.st_ino == mine.st_ino) {
    (void)::rename(path_.c_str(), rotated_path(path_).c_str());
  }
  const int fresh = open_log_for_append(path_);
  (void)::flock(fd_, LOCK_UN);
  if (fresh < 0) return;  // the full file goes on; the next check tries again
  ::close(fd_);
  fd_ = fresh;
}

}  // namespace ks::diag
