#pragma once
// The file layer of a database directory: the numbered logs, the lock file that makes writers
// take turns across processes, appends forced to disk, and catch-up reads of what other
// processes appended.
//
// Files: "db.lock" (only its flock matters), "db.{N}.log" (N: the sequence number of the
// snapshot record the log starts with, 0 for the first), "db.{N}.tmp" (a snapshot being
// written), and "db.{N}.log.{offset}.corrupt" (bytes cut off a log, kept for inspection).
// Every file is created 0600 and opened O_CLOEXEC so that child processes inherit no lock, and
// O_NOFOLLOW: a symbolic link in the directory is never written through.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "tallydb/error.h"
#include "tallydb/frame.h"

namespace tallydb {

struct DbConfig {
  std::filesystem::path path;
  bool read_only = false;
  // A read-write open creates the directory (and missing parents) with mode 0700 when it is
  // missing; it will hold the account's private key.
  bool create_dir = false;
};

// The flock on "db.lock": exclusive for a writer; shared for an open that only reads the log,
// until it must change a file. Closing the handle (destruction) releases the lock too.
class LockHandle {
 public:
  LockHandle() = default;
  explicit LockHandle(int fd) : fd_(fd) {}
  LockHandle(LockHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LockHandle& operator=(LockHandle&& o) noexcept;
  LockHandle(const LockHandle&) = delete;
  LockHandle& operator=(const LockHandle&) = delete;
  ~LockHandle() { close(); }

  bool held() const { return fd_ >= 0; }
  // Turns a shared lock into the exclusive one, waiting for the other holders to let go. The
  // shared lock may be given up before the exclusive one is granted, so a writer can come
  // between: whatever was read under the shared lock must be read again.
  std::expected<void, DbError> make_exclusive();
  // Releases the lock, then closes the handle (also when the unlock failed).
  std::expected<void, DbError> unlock();
  void close();

 private:
  int fd_ = -1;
};

// Where warnings of the engine go (a cut log, a failed unlock on close); standard error unless
// the application routes them into its own log.
void set_warning_sink(std::function<void(std::string_view)> sink);
void warn(std::string_view message);

// "db.{N}.log" -> N. An optional single "+", then ASCII digits fitting 64 bits.
std::optional<std::uint64_t> parse_log_file_name(std::string_view name);

// The regular file with the highest log number in `dir`, if any.
std::expected<std::optional<std::filesystem::path>, DbError> find_active_log(
    const std::filesystem::path& dir);

// Creates `dir` and its missing parents, each new one 0700.
std::expected<void, DbError> create_private_dir(const std::filesystem::path& dir);

// Bytes read from a log. Its storage is not zeroed first, since the read overwrites it at once: an
// open reads the whole log, and zeroing it first cost as much as the read itself.
class LogBytes {
 public:
  LogBytes() = default;
  explicit LogBytes(std::size_t capacity)
      : data_(capacity ? new std::uint8_t[capacity] : nullptr), capacity_(capacity) {}
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  void set_size(std::size_t n) { size_ = n; }
  operator ByteView() const { return {data(), size_}; }  // NOLINT: a view, as Bytes gives
  ByteView view() const { return *this; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;  // new[] without (): left uninitialised
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

class DbLog {
 public:
  static std::expected<DbLog, DbError> open(const DbConfig& config);

  DbLog(DbLog&& o) noexcept;
  DbLog& operator=(DbLog&& o) noexcept;
  DbLog(const DbLog&) = delete;
  DbLog& operator=(const DbLog&) = delete;
  ~DbLog();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_; }
  bool read_only() const { return read_only_; }

  std::uint64_t seq() const { return seq_; }
  void set_seq(std::uint64_t s) { seq_ = s; }
  bool in_progress() const { return in_progress_; }
  void set_in_progress(bool v) { in_progress_ = v; }

  // The bytes cut off as incomplete tails since the count was last taken.
  std::optional<std::uint64_t> take_discarded() { return std::exchange(discarded_, std::nullopt); }

  // Nothing for a read-only log; otherwise waits for the lock, exclusive unless `shared`.
  std::expected<std::optional<LockHandle>, DbError> lock_db_file(bool shared = false);
  // Every byte from the read position to the end of the file; the position moves to the end.
  std::expected<LogBytes, DbError> read_log_tail();
  // At most `max_bytes` of them, the position moving past what was read. Whether the read took
  // everything the file held is tail_complete().
  std::expected<LogBytes, DbError> read_log_tail(std::size_t max_bytes);
  // The last read_log_tail reached the end of the file as it was when the read began.
  bool tail_complete() const { return tail_complete_; }
  // The offset in the active log of the first byte the last read_log_tail returned.
  std::uint64_t tail_start() const { return tail_start_; }
  // Moves the read position back to `offset`, so that the next read_log_tail starts there.
  std::expected<void, DbError> rewind_to(std::uint64_t offset);
  // The read position: after a replay or an append, the end of the last record the tables hold.
  std::expected<std::uint64_t, DbError> position() const;
  // The active log's length now.
  std::expected<std::uint64_t, DbError> file_size() const;
  // The `n` bytes at `offset` of the active log, or fewer where the file ends; the read position
  // does not move.
  std::expected<Bytes, DbError> read_at(std::uint64_t offset, std::size_t n) const;
  // A descriptor of the active log of its own (close-on-exec), for reads at offsets that go on
  // whatever this log switches to; the caller closes it.
  std::expected<int, DbError> duplicate_fd() const;
  // Cuts the last `n` bytes read (read-write), keeping a copy of them beside the log and
  // warning; a read-only log only moves its read position back to read them again later.
  std::expected<void, DbError> truncate_torn_tail(std::uint64_t n);
  // One framed record, written whole and forced to disk before this returns.
  std::expected<void, DbError> append_log_entry(const LogEntry& entry);
  // The record append_log_entry writes for EventsEntry{seq, payload}, the payload being each
  // event framed in turn (encode_framed_event) with the pieces of its payload one after another,
  // written from the pieces themselves: a large transaction's record is never copied whole into
  // a payload and then into a frame.
  struct EventPieces {
    std::uint64_t table_id = 0;
    std::optional<std::uint64_t> last_modified;
    std::span<const Bytes> pieces;
  };
  std::expected<void, DbError> append_events(std::uint64_t seq,
                                             std::span<const EventPieces> events);
  // The log with the smallest number above the active one's.
  std::expected<std::optional<std::filesystem::path>, DbError> find_newer_log() const;
  std::expected<void, DbError> reopen_log(const std::filesystem::path& path);
  // Writes "db.{seq}.tmp" holding one Events record; the ".log" path it is meant for, or
  // nothing when that is the active log itself.
  std::expected<std::optional<std::filesystem::path>, DbError> write_snapshot_log(std::uint64_t seq,
                                                                                  ByteView payload);
  std::expected<void, DbError> install_snapshot_log(const std::filesystem::path& path);

 private:
  DbLog() = default;
  // A copy of the `n` bytes from `end` beside the log, if one could be written; a failure to
  // write it (a full disk) leaves no file behind and is only warned about.
  std::expected<std::optional<std::filesystem::path>, DbError> keep_cut_bytes(std::uint64_t end,
                                                                             std::uint64_t n);
  static std::expected<int, DbError> open_log_file(const std::filesystem::path& path,
                                                   bool read_only, bool create);

  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path dir_;
  std::uint64_t seq_ = 0;
  // The read position, kept here rather than as the descriptor's offset: every read is a pread
  // and every write appends, so the offset is never consulted, and a duplicate of the descriptor
  // (which shares the offset) cannot move it.
  std::uint64_t pos_ = 0;
  std::uint64_t tail_start_ = 0;
  bool tail_complete_ = true;
  bool in_progress_ = false;
  bool read_only_ = false;
  std::optional<std::uint64_t> discarded_;
};

// Writes all of `data` to `fd`, continuing after partial or interrupted writes.
std::expected<void, DbError> write_all(int fd, ByteView data, const std::string& what);

}  // namespace tallydb
