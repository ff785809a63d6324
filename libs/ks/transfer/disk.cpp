#include "ks/transfer/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/utf8.h"
#include "ks/model/error_convert.h"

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

Result<void> write_file_at(const DirFd& parent, const std::string& name, base::ByteView content,
                           bool replace) {
  auto opened = open_regular_for_write(parent.get(), name.c_str(), !replace);
  if (!opened) {
    const int err = opened.error();
    // A link, a directory, a FIFO, a socket or a device holds the place: not ours to write
    // through.
    const bool taken =
        err == ELOOP || err == ENXIO || err == EINVAL || err == EEXIST || err == EISDIR;
    return std::unexpected(ks_err_from_errno(taken ? EEXIST : err));
  }
  DiskFd f{*opened};
  if (replace && ::ftruncate(f.fd, 0) != 0) return std::unexpected(ks_err_from_errno(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ks_err_from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return std::unexpected(ks_err_from_errno(errno));
  return {};
}

}  // namespace ks::transfer
