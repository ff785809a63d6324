#include "ks/core/mark_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ks/core/core_db.h"
#include "ks/diag/logging.h"

namespace ks::core {

namespace {

std::uint32_t crc_of(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32_z(0, p, n));
}

// What stands at `path` when it is not a regular file (a FIFO would hold every write until some
// reader came, a directory or a device can never be one) is moved out of the way, as unusable
// as a damaged file, and said so. 0 or the errno of the move.
int set_aside(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  aside += ".not-a-file";
  KS_LOG(diag::Level::Warn, kIoTarget,
         path.string() + " is not a regular file; set aside as " + aside.string());
  if (::rename(path.c_str(), aside.c_str()) == 0) return 0;
  return errno;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, MarkUnread> read_mark_file(
    const std::filesystem::path& path, std::string_view magic, std::size_t body_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(MarkUnread::Missing);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(MarkUnread::Unusable);
  }
  const std::size_t size = magic.size() + body_size + 4;
  // One byte more than the file should hold, to tell a longer file from a fitting one.
  std::vector<std::uint8_t> b(size + 1);
  const ssize_t n = ::pread(fd, b.data(), b.size(), 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(size) || std::memcmp(b.data(), magic.data(), magic.size()) != 0)
    return std::unexpected(MarkUnread::Unusable);
  std::uint32_t crc = 0;
  std::memcpy(&crc, b.data() + size - 4, 4);
  if (crc != crc_of(b.data(), size - 4)) return std::unexpected(MarkUnread::Unusable);
  return std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(magic.size()),
                                   b.begin() + static_cast<std::ptrdiff_t>(size - 4));
}

std::optional<int> write_mark_file(const std::filesystem::path& path, std::string_view magic,
                                   std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> b(magic.size() + body.size() + 4);
  std::memcpy(b.data(), magic.data(), magic.size());
  if (!body.empty()) std::memcpy(b.data() + magic.size(), body.data(), body.size());
  const std::uint32_t crc = crc_of(b.data(), b.size() - 4);
  std::memcpy(b.data() + b.size() - 4, &crc, 4);
  // In place rather than a new file and a rename: cheaper, and a write cut short fails the
  // check sum. Opened without waiting and cut only once it is known to be a regular file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0 && errno != ENXIO && errno != EISDIR) return errno;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    if (const int err = set_aside(path); err != 0) return err;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                0600);
    if (fd < 0) return errno;
  }
  // A mark of a kind is always as long: one of that length is written over in place.
  const bool ok = (st.st_size == static_cast<off_t>(b.size()) || ::ftruncate(fd, 0) == 0) &&
                  ::pwrite(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size());
  const int err = errno;
  ::close(fd);
  if (ok) return std::nullopt;
  return err;
}

}  // namespace ks::core
