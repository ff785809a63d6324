/*
 * Keeps framed records in numbered files, db.N.log, inside one directory and follows them with a
 * read position, pos_. Opening picks the highest number; reading the tail moves pos_ forward,
 * cutting a torn tail moves it back, and appending moves it past the new record. Appends land at
 * the end of the file whatever pos_ says, so a writer must hold the exclusive lock and have read
 * everything before it. A snapshot is written under a temporary name and becomes a log by a
 * rename. The lock sits on a separate file, db.lock, and so outlasts a switch between logs.
 */
#include "tallydb/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace tallydb {

namespace fs = std::filesystem;

namespace {

// Access for the owner alone; the umask can remove bits from these modes but not add any.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// A static inside a function is built on first use, so warnings work even while other global
// objects are still being constructed.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
// To be touched only with sink_mutex() held.
std::function<void(std::string_view)>& sink_fn() {
  static std::function<void(std::string_view)> f;
  return f;
}

// Call it right after the system call that failed. Where a descriptor is closed first, the code
// saves errno and uses io_errno instead.
std::unexpected<DbError> io_fail(const std::string& what) {
  return std::unexpected(DbError::io_last(what));
}

// Makes a new directory entry durable: the file exists after a crash only once its directory
// has been flushed.
void sync_dir(const fs::path& dir) {
  // Best effort: a failure to open or flush the directory is not reported.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Every regular file of `dir` with a log name, as (number, path), in listing order.
template <class Fn>
std::expected<void, DbError> for_each_log(const fs::path& dir, Fn&& fn) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return io_fail("list " + dir.string());
  // readdir returns null both at the end and on an error. Setting errno to zero before every call
  // is what tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    auto n = parse_log_file_name(e->d_name);
    if (n) {
      fs::path p = dir / e->d_name;
      // A file that vanished since it was listed fails the lstat and is passed over.
      struct stat st {};
      // lstat: a symbolic link with a log's name is not a log.
      if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fn(*n, p);
    }
    errno = 0;
  }
  // closedir may change errno, so the value left by readdir is saved first.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(DbError::io_errno(err, "list " + dir.string()));
  return {};
}

}  // namespace

void set_warning_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard g(sink_mutex());
  sink_fn() = std::move(sink);
}

// The sink runs with the mutex held, which keeps messages from overlapping. It must not call warn
// or set_warning_sink itself, since the mutex is not recursive.
void warn(std::string_view message) {
  std::lock_guard g(sink_mutex());
  if (sink_fn()) {
    sink_fn()(message);
  } else {
    // A string_view need not end in a zero byte, so its length is passed along.
    std::fprintf(stderr, "tallydb: %.*s\n", static_cast<int>(message.size()), message.data());
  }
}

// A lock already held here is given up before the other one is taken over.
LockHandle& LockHandle::operator=(LockHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// The handle is empty afterwards even when the unlock failed, and a call on an empty handle
// succeeds. The error is built before close can change errno.
std::expected<void, DbError> LockHandle::unlock() {
  if (fd_ < 0) return {};
  std::expected<void, DbError> out;
  if (::flock(fd_, LOCK_UN) != 0) out = io_fail("unlock db.lock");
  close();
  return out;
}

// Waits until the lock is granted. flock does not convert a shared lock atomically: another
// process may get in between, so anything read under the shared lock has to be caught up again
// afterwards.
std::expected<void, DbError> LockHandle::make_exclusive() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return io_fail("lock db.lock");
  }
  return {};
}

void LockHandle::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Turns "db.12.log" into 12 and gives nothing for other names. A leading plus sign and leading
// zeros are accepted, so "db.+7.log" and "db.07.log" both give 7.
std::optional<std::uint64_t> parse_log_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "db.", kSuffix = ".log";
  // The length test keeps prefix and suffix from sharing the dot: "db.log" starts with "db." and
  // ends with ".log", but has 6 characters where 7 are needed.
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view num = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a last digit 5 gives
    // exactly UINT64_MAX and passes; for a 6 the limit is one lower and the name is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::expected<std::optional<fs::path>, DbError> find_active_log(const fs::path& dir) {
  std::optional<std::pair<std::uint64_t, fs::path>> best;
  auto r = for_each_log(dir, [&](std::uint64_t n, const fs::path& p) {
    // Numbers are compared, not names, so db.10.log beats db.9.log. Of two names with the same
    // number the first one listed stays.
    if (!best || n > best->first) best.emplace(n, p);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!best) return std::optional<fs::path>{};
  return std::optional<fs::path>{best->second};
}

// Creates every missing component from the top down. Directories that already exist keep their
// permissions.
std::expected<void, DbError> create_private_dir(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), kDirMode) != 0 && errno != EEXIST)
      return io_fail("create directory " + partial.string());
  }
  struct stat st {};
  // EEXIST is also reported when the name belongs to a file, so the final path is checked here.
  // stat follows links, so a link to a directory is accepted.
  if (::stat(dir.c_str(), &st) != 0) return io_fail("stat " + dir.string());
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(DbError::io_errno(ENOTDIR, "create directory " + dir.string()));
  return {};
}

std::expected<int, DbError> DbLog::open_log_file(const fs::path& path, bool read_only,
                                                 bool create) {
  // A writer needs read access too, because the same descriptor serves pread. O_NOFOLLOW refuses a
  // link in the last component of the path.
  int flags = O_CLOEXEC | O_NOFOLLOW | (read_only ? O_RDONLY : (O_RDWR | O_APPEND));
  if (create) flags |= O_CREAT;
  int fd = ::open(path.c_str(), flags, kFileMode);
  if (fd < 0) return io_fail("open " + path.string());
  return fd;
}

// Creates the directory if asked, then opens the highest-numbered log or starts db.0.log. Nothing
// is read yet; that is left to read_log_tail.
std::expected<DbLog, DbError> DbLog::open(const DbConfig& config) {
  if (config.create_dir && !config.read_only) {
    auto d = create_private_dir(config.path);
    if (!d) return std::unexpected(std::move(d.error()));
  }
  auto active = find_active_log(config.path);
  if (!active) return std::unexpected(std::move(active.error()));
  const bool fresh = !active->has_value();
  fs::path path = fresh ? config.path / "db.0.log" : **active;
  // In read-only mode an absent log is not created, so the open fails with "no such file".
  auto fd = open_log_file(path, config.read_only, fresh && !config.read_only);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (fresh && !config.read_only) sync_dir(config.path);
  DbLog log;
  log.fd_ = *fd;
  log.path_ = std::move(path);
  log.dir_ = config.path;
  log.read_only_ = config.read_only;
  return log;
}

// The source keeps -1 and so closes nothing later. A new member has to be added here and in the
// move assignment.
DbLog::DbLog(DbLog&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      dir_(std::move(o.dir_)),
      seq_(o.seq_),
      pos_(o.pos_),
      tail_start_(o.tail_start_),
      tail_complete_(o.tail_complete_),
      in_progress_(o.in_progress_),
      read_only_(o.read_only_),
      discarded_(o.discarded_) {}

DbLog& DbLog::operator=(DbLog&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    dir_ = std::move(o.dir_);
    seq_ = o.seq_;
    pos_ = o.pos_;
    tail_start_ = o.tail_start_;
    tail_complete_ = o.tail_complete_;
    in_progress_ = o.in_progress_;
    read_only_ = o.read_only_;
    discarded_ = o.discarded_;
  }
  return *this;
}

DbLog::~DbLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits for the lock on db.lock. In read-only mode no lock is taken and no file created; the
// caller gets an empty optional, which is not an error.
std::expected<std::optional<LockHandle>, DbError> DbLog::lock_db_file(bool shared) {
  if (read_only_) return std::optional<LockHandle>{};
  const fs::path p = dir_ / "db.lock";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return io_fail("open " + p.string());
  // From here the handle owns the descriptor, so the error return below closes it.
  LockHandle h(fd);
  while (::flock(fd, shared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno != EINTR) return io_fail("lock " + p.string());
  }
  return std::optional<LockHandle>{std::move(h)};
}

std::expected<LogBytes, DbError> DbLog::read_log_tail() {
  return read_log_tail(std::numeric_limits<std::size_t>::max());
}

// Reads from pos_ to the end of the file, or at most max_bytes, and moves pos_ by what it got.
// tail_start_ remembers where this read began. On a failure pos_ stays, so the same range can be
// read again.
std::expected<LogBytes, DbError> DbLog::read_log_tail(std::size_t max_bytes) {
  const auto pos = static_cast<off_t>(pos_);
  tail_start_ = pos_;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return io_fail("stat " + path_.string());
  // pread at known offsets into storage that nothing fills first: at open this is the whole log,
  // and zeroing tens of megabytes only for read() to overwrite them was most of an open's cost.
  // The file may grow while it is read (a reader without the lock); what lies past the size
  // taken here is read by the next catch-up.
  const auto there = st.st_size > pos ? static_cast<std::size_t>(st.st_size - pos) : 0;
  const std::size_t want = std::min(there, max_bytes);
  // A limited read can stop inside a frame, and this flag tells that apart from a torn tail. With
  // 100 bytes there and a limit of 64, the first read is not complete and the next, of 36, is.
  tail_complete_ = want == there;
  LogBytes out(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, out.data() + got, want - got, pos + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail("read " + path_.string());
    }
    if (n == 0) {  // cut shorter since fstat
      tail_complete_ = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  pos_ += got;
  // Drops the part that was never filled when the file turned out shorter.
  out.set_size(got);
  return out;
}

// Moves only the number; the offset is not compared with the file's size.
std::expected<void, DbError> DbLog::rewind_to(std::uint64_t offset) {
  pos_ = offset;
  return {};
}

std::expected<std::uint64_t, DbError> DbLog::position() const {
  return pos_;
}

std::expected<std::uint64_t, DbError> DbLog::file_size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return io_fail("stat " + path_.string());
  return static_cast<std::uint64_t>(st.st_size);
}

// Leaves pos_ alone. The result is shorter than n when the file ends first, so callers must check
// its size.
std::expected<Bytes, DbError> DbLog::read_at(std::uint64_t offset, std::size_t n) const {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_fail("read " + path_.string());
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// The caller owns the new descriptor and has to close it. It shares the file offset with fd_,
// which does not disturb pread.
std::expected<int, DbError> DbLog::duplicate_fd() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return io_fail("open again " + path_.string());
  return fd;
}

// Drops the last n bytes before pos_, so the log must have been read to its end first: with pos_
// at 1000 and n = 40 the file is cut to 960 bytes. Whatever lies beyond pos_ goes too, which is
// why a writer needs the exclusive lock here.
std::expected<void, DbError> DbLog::truncate_torn_tail(std::uint64_t n) {
  if (pos_ < n) return std::unexpected(DbError::io_errno(EINVAL, "cut " + path_.string()));
  const auto end = static_cast<off_t>(pos_ - n);
  // A reader leaves the file alone and only steps back, so the next read starts at the same
  // record, which its writer may have finished by then.
  if (read_only_) {
    pos_ -= n;
    return {};
  }
  if (n > 0) {
    // The copy is made before the cut. Failing to read the bytes stops the cut; failing to store
    // them gives a warning and the cut goes ahead.
    auto kept = keep_cut_bytes(static_cast<std::uint64_t>(end), n);
    if (!kept) return std::unexpected(std::move(kept.error()));
    std::string where = *kept ? "the bytes are kept in " + (*kept)->string()
                              : "no copy of them could be kept";
    warn("cut " + std::to_string(n) + " bytes of an incomplete record at offset " +
         std::to_string(end) + " of " + path_.string() + "; " + where);
  }
  if (::ftruncate(fd_, end) != 0) return io_fail("cut " + path_.string());
  if (::fsync(fd_) != 0) return io_fail("flush " + path_.string());
  // Moved only once the shorter file has been flushed.
  pos_ -= n;
  // Adds up over several cuts.
  discarded_ = discarded_.value_or(0) + n;
  return {};
}

// Gives the path of the copy, an empty optional when it could not be stored, or an error when the
// log itself could not be read.
std::expected<std::optional<fs::path>, DbError> DbLog::keep_cut_bytes(std::uint64_t end,
                                                                      std::uint64_t n) {
  Bytes cut(static_cast<std::size_t>(n));
  std::size_t got = 0;
  while (got < cut.size()) {
    const ssize_t r =
        ::pread(fd_, cut.data() + got, cut.size() - got, static_cast<off_t>(end + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return io_fail("read " + path_.string());
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  cut.resize(got);

  // "db.0.log.{offset}.corrupt", or a name made unique beside it when that one is taken.
  std::string base = path_.string() + "." + std::to_string(end);
  std::string aside = base + ".corrupt";
  // O_EXCL keeps an earlier copy for the same offset from being overwritten.
  int afd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (afd < 0 && errno == EEXIST) {
    aside = base + "-XXXXXX.corrupt";
    // Writes the chosen characters over the six X in place, so aside then holds the real name. The
    // number is the length of the suffix to leave untouched.
    afd = ::mkostemps(aside.data(), static_cast<int>(std::string_view(".corrupt").size()),
                      O_CLOEXEC);
  }
  std::string failure;
  if (afd < 0) {
    failure = "create " + aside + ": " + std::strerror(errno);
  } else {
    auto w = write_all(afd, cut, "write " + aside);
    if (!w) {
      failure = w.error().describe();
    } else if (::fsync(afd) != 0) {
      failure = "flush " + aside + ": " + std::strerror(errno);
    }
    ::close(afd);
    // A full disk must not leave an empty or partial copy behind for every open that tries.
    if (!failure.empty()) ::unlink(aside.c_str());
  }
  if (!failure.empty()) {
    warn("could not keep the " + std::to_string(n) + " bytes cut from " + path_.string() + ": " +
         failure);
    return std::optional<fs::path>{};
  }
  // Flushes the copy's directory entry before the caller cuts the log.
  sync_dir(dir_);
  return std::optional<fs::path>{fs::path(aside)};
}

// Repeats until every byte is written, since write may take fewer than asked. After an error part
// of the data may already be in the file.
std::expected<void, DbError> write_all(int fd, ByteView data, const std::string& what) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(what);
    }
    // Going on after a write of zero bytes could loop forever.
    if (n == 0) return std::unexpected(DbError::io_errno(EIO, what));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, DbError> DbLog::append_log_entry(const LogEntry& entry) {
  if (read_only_) return std::unexpected(DbError::io_errno(EBADF, "append " + path_.string()));
  Bytes frame;
  encode_framed_entry(frame, entry);
  auto w = write_all(fd_, frame, "append " + path_.string());
  if (!w) return w;
  // The descriptor appends (O_APPEND) at the end of the file, which is the read position: a
  // writer appends under the exclusive lock after reading every record before it. After a
  // failed write the position stays before the record (the schema is poisoned by then).
  pos_ += frame.size();
  // fdatasync also flushes the new file size, without which the appended bytes could not be read
  // back. If it fails, pos_ already counts the record.
  if (::fdatasync(fd_) != 0) return io_fail("flush " + path_.string());
  return {};
}

namespace {

// The encoding of `value` whose last field is an empty byte string, with that field's length
// replaced by `n`: what comes before the field's n bytes when it holds them.
template <class T>
void encode_up_to_bytes(Bytes& out, const T& value, std::uint64_t n) {
  // The writer goes on appending to the same buffer after the pop. For Event{1, nullopt, {}} the
  // bytes 01 00 00 lose their last one, and n = 300 makes them 01 00 fb 2c 01.
  base::codec::VarintWriter w(out);
  base::codec::encode_value(w, value);
  out.pop_back();  // the empty string's length, one byte
  w.write_varint_u64(n);
}

// Fills in the eight big-endian bytes reserved at `at`, in the same form as write_frame.
void put_frame_length(Bytes& out, std::size_t at, std::uint64_t n) {
  for (int i = 7; i >= 0; --i) {
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
}

}  // namespace

// Appends one Events record holding all the events without first copying their pieces into one
// buffer: only the short heads are encoded, and writev gathers the rest from where it lies.
std::expected<void, DbError> DbLog::append_events(std::uint64_t seq,
                                                  std::span<const EventPieces> events) {
  if (read_only_) return std::unexpected(DbError::io_errno(EBADF, "append " + path_.string()));
  // heads[0]: the record's frame up to its payload; heads[i + 1]: event i's frame up to its
  // bytes. The record is heads[0], then each event's head and bytes.
  std::vector<Bytes> heads(events.size() + 1);
  std::uint64_t payload = 0;
  std::size_t piece_count = 1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventPieces& e = events[i];
    std::uint64_t n = 0;
    for (const Bytes& p : e.pieces) n += p.size();
    Bytes& h = heads[i + 1];
    h.resize(kFrameHeader);
    encode_up_to_bytes(h, Event{e.table_id, e.last_modified, {}}, n);
    // The length leaves out the header itself. For table 1, no last_modified and 2 bytes of data,
    // h has 8 + 3 bytes and the length is 11 - 8 + 2 = 5.
    put_frame_length(h, 0, h.size() - kFrameHeader + n);
    payload += h.size() + n;
    piece_count += 1 + e.pieces.size();
  }
  // Encoded last because it needs the sum of all events. One event of 13 bytes under seq 300 gives
  // a head body of 5 bytes and a record length of 5 + 13 = 18.
  Bytes& top = heads[0];
  top.resize(kFrameHeader);
  encode_up_to_bytes(top, LogEntry{EventsEntry{seq, {}}}, payload);
  put_frame_length(top, 0, top.size() - kFrameHeader + payload);

  std::vector<iovec> pieces;
  pieces.reserve(piece_count);
  const auto piece = [&](const std::uint8_t* p, std::size_t n) {
    // Empty pieces are left out. iovec has no const form, but writev only reads the memory, so the
    // cast changes nothing.
    if (n != 0) pieces.push_back(iovec{const_cast<std::uint8_t*>(p), n});
  };
  piece(top.data(), top.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    piece(heads[i + 1].data(), heads[i + 1].size());
    for (const Bytes& p : events[i].pieces) piece(p.data(), p.size());
  }
  const std::uint64_t total = top.size() + payload;
  const std::string what = "append " + path_.string();
  std::size_t first = 0;
  while (first < pieces.size()) {
    // writev refuses more than IOV_MAX pieces at once, so a long list goes out in several calls.
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd_, pieces.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(what);
    }
    if (n == 0) return std::unexpected(DbError::io_errno(EIO, what));
    // A write may stop anywhere. Pieces written whole are skipped and a partly written one is
    // moved forward: with pieces of 11 and 2 bytes and 12 written, the first is passed and the
    // second resumes at its last byte.
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left != 0) {
      pieces[first].iov_base = static_cast<std::uint8_t*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  pos_ += total;  // as append_log_entry
  if (::fdatasync(fd_) != 0) return io_fail("flush " + path_.string());
  return {};
}

// Picks the lowest number above the current log's, not the highest, so the successors are taken
// one after another.
std::expected<std::optional<fs::path>, DbError> DbLog::find_newer_log() const {
  const auto current = parse_log_file_name(path_.filename().string()).value_or(0);
  std::optional<std::pair<std::uint64_t, fs::path>> best;
  auto r = for_each_log(dir_, [&](std::uint64_t n, const fs::path& p) {
    if (n > current && (!best || n < best->first)) best.emplace(n, p);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!best) return std::optional<fs::path>{};
  return std::optional<fs::path>{best->second};
}

std::expected<void, DbError> DbLog::reopen_log(const fs::path& path) {
  // The new log is opened before the old one is closed, so a failure leaves the current log in
  // use.
  auto fd = open_log_file(path, read_only_, false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  ::close(fd_);
  fd_ = *fd;
  path_ = path;
  // The new log is read from its first byte. seq_ is left as it was.
  pos_ = 0;
  return {};
}

// Writes and flushes a log with a single Events record under a temporary name and returns the name
// it is to get. That name does not exist until install_snapshot_log is called with it.
std::expected<std::optional<fs::path>, DbError> DbLog::write_snapshot_log(std::uint64_t seq,
                                                                          ByteView payload) {
  const fs::path target = dir_ / ("db." + std::to_string(seq) + ".log");
  // With the current log already bearing this number there is nothing to write, and a later rename
  // would replace the log in use.
  if (target == path_) return std::optional<fs::path>{};
  // A name ending in .tmp is not parsed as a log, so a leftover is ignored by the searches and
  // overwritten by the next attempt at this number.
  const fs::path tmp = dir_ / ("db." + std::to_string(seq) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return io_fail("create " + tmp.string());
  Bytes frame;
  encode_framed_entry(frame, EventsEntry{seq, payload});
  auto w = write_all(fd, frame, "write " + tmp.string());
  const bool synced = w && ::fsync(fd) == 0;
  // Saved before close can change it; it is used only when the flush failed.
  const int err = errno;
  ::close(fd);
  if (!w) return std::unexpected(std::move(w.error()));
  if (!synced) return std::unexpected(DbError::io_errno(err, "flush " + tmp.string()));
  return std::optional<fs::path>{target};
}

std::expected<void, DbError> DbLog::install_snapshot_log(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension(".tmp");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return io_fail("rename " + tmp.string());
  sync_dir(dir_);
  return {};
}

}  // namespace tallydb
