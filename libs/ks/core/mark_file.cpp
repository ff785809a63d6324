#include "ks/core/mark_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace ks::core {

namespace {

std::uint32_t crc_of(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32_z(0, p, n));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, MarkUnread> read_mark_file(
    const std::filesystem::path& path, std::string_view magic, std::size_t body_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(MarkUnread::Missing);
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
  // check sum.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool ok = fd >= 0 && ::pwrite(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size());
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (ok) return std::nullopt;
  return err;
}

}  // namespace ks::core
