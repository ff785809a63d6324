/*
 * Opens a log in the older single-file format, reads its bytes and splits them into records.
 * Opening first converts an unstamped file, then locks the log and consumes its two-byte stamp,
 * which leaves the descriptor's offset at the first record, where read_log carries on. The records
 * that split_records returns are views into the caller's bytes, so those bytes must outlive them.
 * Failures of system calls keep their errno inside a LegacyDbError.
 */
#include "tallydb/legacy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tallydb/log.h"

namespace tallydb {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must come before any call that could change it; paths that close a descriptor
// first save the value themselves.
std::unexpected<LegacyDbError> io_fail() {
  return std::unexpected(LegacyDbError::io_errno(errno));
}

// Opens `p` only when it is a regular file: without blocking on a FIFO, without following a link.
// The flag that kept the open from blocking is cleared again before the file is used.
std::expected<int, LegacyDbError> open_regular(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return io_fail();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(LegacyDbError::io_errno(err));
  }
  // The check is made on the open descriptor, not the path, so the file examined is the file that
  // gets used.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(LegacyDbError::unexpected(p.string() + " is not a regular file"));
  }
  // F_SETFL replaces the whole set of status flags, so the current ones are fetched first;
  // otherwise O_APPEND would be lost.
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Reads until end of file instead of relying on a size taken beforehand, and closes its descriptor
// on every path.
std::expected<base::Bytes, LegacyDbError> read_whole(const fs::path& p) {
  auto opened = open_regular(p, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  base::Bytes out;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(LegacyDbError::io_errno(err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// The oldest form: the same records without the stamp, written out again with it.
std::expected<void, LegacyDbError> convert_oldest(const fs::path& log, const fs::path& oldest,
                                                  const fs::path& dir) {
  struct stat st {};
  // No file of the oldest form means there is nothing to convert; any lstat failure counts as
  // that.
  if (::lstat(oldest.c_str(), &st) != 0) return {};
  fs::path migration = log;
  migration += ".migration";
  // A leftover from an interrupted conversion goes first, even when the log turns out to exist
  // already. Its absence is the normal case.
  if (::unlink(migration.c_str()) != 0 && errno != ENOENT) return io_fail();
  // An existing log wins. A stop between the rename and the unlink below leaves both files, and by
  // then the log is complete.
  if (::lstat(log.c_str(), &st) == 0) return {};
  // Any other failure might hide an existing log, which the rename below would replace.
  if (errno != ENOENT) return io_fail();
  auto old = read_whole(oldest);
  if (!old) return std::unexpected(std::move(old.error()));
  int fd = ::open(migration.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return io_fail();
  // Version 1, flag byte 0. The file 0300000001ff becomes 01000300000001ff.
  base::Bytes stamped{1, 0};
  stamped.insert(stamped.end(), old->begin(), old->end());
  auto w = write_all(fd, stamped, "write " + migration.string());
  // The flush runs only after a complete write; errno is saved before close can change it.
  const bool synced = w && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!w) {
    const auto* e = w.error().get<db_error::Io>();
    return std::unexpected(LegacyDbError{legacy_error::Io{e->error}});
  }
  if (!synced) return std::unexpected(LegacyDbError::io_errno(err));
  // The log's name appears in one step, with its contents already flushed, and the source is
  // removed only after that.
  if (::rename(migration.c_str(), log.c_str()) != 0) return io_fail();
  if (::unlink(oldest.c_str()) != 0) return io_fail();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

std::string LegacyDbError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, legacy_error::Unexpected>) {
          return "unexpected error: " + v.text;
        } else if constexpr (std::is_same_v<V, legacy_error::Io>) {
          std::string m = v.error.message;
          if (v.error.os_code) m += " (os error " + std::to_string(*v.error.os_code) + ")";
          return "io error: " + m;
        } else if constexpr (std::is_same_v<V, legacy_error::Bincode>) {
          return "bincode error: " + v.error.message;
        } else {
          return "mutex poisoned";
        }
      },
      kind);
}

std::expected<LegacyDb, LegacyDbError> LegacyDb::open(const LegacyConfig& config) {
  const fs::path log = config.dir / (config.schema_name + ".db");
  const fs::path oldest = config.dir / config.schema_name;
  auto converted = convert_oldest(log, oldest, config.dir);
  if (!converted) return std::unexpected(std::move(converted.error()));

  // Without O_CREAT a missing log is an error, not a new empty file.
  auto opened = open_regular(log, O_RDWR | O_APPEND);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(LegacyDbError::io_errno(err));
  }
  // Until a LegacyDb is built nothing owns the descriptor, so each failure below has to close it
  // here.
  auto fail = [&](LegacyDbError e) {
    ::close(fd);  // also gives up the lock
    return std::unexpected(std::move(e));
  };
  std::array<std::uint8_t, 2> stamp{};
  ssize_t n;
  do {
    n = ::read(fd, stamp.data(), stamp.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(LegacyDbError::io_errno(errno));
  // An empty file gets a fresh stamp. The write leaves the offset behind the two bytes, just as
  // reading them would.
  if (n == 0) {
    stamp = {1, 0};
    auto w = write_all(fd, stamp, "write " + log.string());
    if (!w) return fail(LegacyDbError{legacy_error::Io{w.error().get<db_error::Io>()->error}});
  } else if (n == 1) {
    return fail(LegacyDbError::unexpected("Unexpected amount of bytes read from log stamp"));
  }
  // Only the version is checked; the flag byte is kept for stamp() whatever its value.
  if (stamp[0] != 1) return fail(LegacyDbError::unexpected("unexpected log format version found"));
  return LegacyDb(fd, stamp);
}

// A mutex cannot move, so the new object gets its own. The source is left with -1, which its
// destructor skips.
LegacyDb::LegacyDb(LegacyDb&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), stamp_(o.stamp_), incomplete_(o.incomplete_) {}

LegacyDb::~LegacyDb() {
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_UN) != 0)
    std::fprintf(stderr, "failed to unlock log lock: %s\n", std::strerror(errno));
  ::close(fd_);
}

// Continues from the descriptor's offset, so a second call finds nothing but bytes added since.
std::expected<base::Bytes, LegacyDbError> LegacyDb::read_log() {
  std::lock_guard g(mutex_);
  base::Bytes out;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_fail();
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::expected<std::vector<LegacyRecord>, LegacyDbError> LegacyDb::split_records(
    base::ByteView bytes) {
  std::lock_guard g(mutex_);
  std::vector<LegacyRecord> out;
  std::size_t n = 0;
  const std::size_t size = bytes.size();
  while (n != size) {
    // Fewer than five bytes cannot hold the table id and the length.
    if (size - n < 5) {
      incomplete_ = true;
      break;
    }
    const std::uint8_t table = bytes[n];
    const std::uint32_t len = (std::uint32_t{bytes[n + 1]} << 24) |
                              (std::uint32_t{bytes[n + 2]} << 16) |
                              (std::uint32_t{bytes[n + 3]} << 8) | bytes[n + 4];
    // A header record: only its five bytes count, whatever its length says.
    if (table == 0) {
      n += 5;
      continue;
    }
    // At least five bytes remain here, so the subtraction cannot wrap. With 0400000009aabb, 7 - 5
    // = 2 is less than 9 and the record is left out.
    if (size - n - 5 < len) {
      incomplete_ = true;
      break;
    }
    out.push_back({table, bytes.subspan(n + 5, len)});
    n += 5 + len;
  }
  return out;
}

}  // namespace tallydb
