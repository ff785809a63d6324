#include "ks/transfer/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "ks/model/error_convert.h"
#include "os/random.h"

namespace ks::transfer {

namespace fs = std::filesystem;

std::vector<std::string> path_components_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty()) continue;
    if (s == "." && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}

namespace {

std::string join_components(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && out != "/") out += '/';
    out += parts[i];
  }
  return out;
}

// Closes a descriptor when it goes out of scope.
struct DiskFd {
  int fd = -1;
  ~DiskFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string path_key(const fs::path& p) {
  auto parts = path_components_of(p);
  return join_components(parts, parts.size());
}

std::optional<std::string> parent_key(const fs::path& p) {
  auto parts = path_components_of(p);
  if (parts.size() < 2) return std::nullopt;
  return join_components(parts, parts.size() - 1);
}

bool is_ancestor_path(const fs::path& ancestor, const fs::path& p) {
  auto a = path_components_of(ancestor);
  auto b = path_components_of(p);
  if (a.size() >= b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

std::optional<std::string> final_name(const fs::path& p) {
  auto parts = path_components_of(p);
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::string display_path(const fs::path& p) {
  return base::utf8_lossy(p.native());
}

Result<base::Bytes> read_whole_file(const fs::path& p) {
  // O_NONBLOCK: a pipe put where a file was planned must not hang the read; it is refused below.
  DiskFd f{::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(ks_err_from_errno(errno == ELOOP ? EINVAL : errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(ks_err_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ks_err_from_errno(EINVAL));
  base::Bytes out;
  // The size is only a hint: the file may grow or shrink while it is read.
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ks_err_from_errno(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::optional<std::vector<std::string>> list_folder_names(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::nullopt;
      return names;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
}

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DirFd> open_directory(const fs::path& p) {
  // An empty path is the working directory, as the folder functions of the system read it.
  const char* where = p.empty() ? "." : p.c_str();
  const int fd = ::open(where, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ks_err_from_errno(errno == ENOTDIR ? EINVAL : errno));
  return DirFd(fd);
}

Result<DirFd> make_or_open_directory_at(const DirFd& parent, const std::string& name) {
  if (::mkdirat(parent.get(), name.c_str(), 0777) != 0) {
    const int err = errno;
    if (err != EEXIST) return std::unexpected(ks_err_from_errno(err));
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(ks_err_from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ks_err_from_errno(EEXIST));
  }
  const int fd =
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Swapped for a link or a file since it was made or looked at.
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return std::unexpected(ks_err_from_errno(EEXIST));
    return std::unexpected(ks_err_from_errno(err));
  }
  return DirFd(fd);
}

std::expected<int, int> open_regular_for_write(int dir_fd, const char* p, bool exclusive) {
  // No O_TRUNC here: nothing is cut before it is known to be a regular file. O_NONBLOCK keeps a
  // FIFO from holding the open until some reader comes.
  const int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  const int fd = ::openat(dir_fd, p, flags, 0666);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(S_ISREG(st.st_mode) ? err : EINVAL);
  }
  // Writes to a regular file do not block anyway; a plain descriptor keeps short writes away.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

namespace {

// A name beside `name` in its folder that nothing else uses: hidden, so an import of the folder
// meanwhile skips it, and tagged with the process and a counter so writers never share one.
std::string temporary_name(const std::string& name) {
  static std::atomic<std::uint64_t> next{0};
  std::uint64_t rnd = 0;
  os::secure_random(std::span(reinterpret_cast<std::uint8_t*>(&rnd), sizeof rnd));
  return fmt::format(".{}.{}-{}-{:016x}.kstmp", name.substr(0, 64), ::getpid(), next++, rnd);
}

// Puts the file `from` at `to` in one folder; without `replace` only where nothing is.
int move_into_place(int dir_fd, const char* from, const char* to, bool replace) {
  if (replace) return ::renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a second link refuses a taken name as well.
  if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return errno;
  (void)::unlinkat(dir_fd, from, 0);
  return 0;
}

}  // namespace

std::expected<void, int> write_file_into_place(int dir_fd, const std::string& name,
                                               base::ByteView content, bool replace) {
  struct stat there {};
  const bool exists = ::fstatat(dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(errno);
  if (exists) {
    if (S_ISLNK(there.st_mode)) return std::unexpected(ELOOP);
    if (S_ISDIR(there.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(there.st_mode)) return std::unexpected(EINVAL);
    if (!replace) return std::unexpected(EEXIST);
  }
  const std::string temp = temporary_name(name);
  const int fd = ::openat(dir_fd, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  const auto give_up = [&](int err) -> std::expected<void, int> {
    (void)::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(err);
  };
  DiskFd f{fd};
  // A replaced file keeps the permissions its owner gave it.
  if (exists) (void)::fchmod(f.fd, there.st_mode & 07777);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Whole on the device before its name says it is there.
  if (::fsync(f.fd) != 0) return give_up(errno);
  f.fd = -1;
  if (::close(fd) != 0) return give_up(errno);
  if (const int err = move_into_place(dir_fd, temp.c_str(), name.c_str(), replace); err != 0)
    return give_up(err);
  (void)::fsync(dir_fd);
  return {};
}

Result<void> write_file_at(const DirFd& parent, const std::string& name, base::ByteView content,
                           bool replace) {
  auto written = write_file_into_place(parent.get(), name, content, replace);
  if (!written) {
    const int err = written.error();
    // A link, a directory, a FIFO, a socket or a device holds the place: not ours to write
    // through.
    const bool taken =
        err == ELOOP || err == ENXIO || err == EINVAL || err == EEXIST || err == EISDIR;
    return std::unexpected(ks_err_from_errno(taken ? EEXIST : err));
  }
  return {};
}

}  // namespace ks::transfer
