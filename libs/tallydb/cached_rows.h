#pragma once
// A key-value table's rows as the tables cache (tables_cache.h) holds them, read in place from
// the mapped file: a row is found by its key in a sorted index without reading any other, and
// its value's bytes are checked against a check sum of their own when they are first decoded.
// An open then costs what the index costs, not what every value costs, and a command pays for
// the values it reads.
//
// A table's rows in the file are three blocks: the values' encodings one after another, the
// keys' encodings one after another, and the index, one entry of kRowEntryBytes per row sorted
// by (hash of the key's encoding, the encoding itself), little-endian:
//   u64 key hash | u64 value offset | u32 value length | u32 value CRC-32C | u32 key offset |
//   u32 key length
// The index and the keys are checked whole when the cache is opened (one CRC-32C over the index
// followed by the keys), so that a lookup can believe what it finds there, also that a key is
// absent; a value is checked where it is decoded. A value that fails its check is read back from
// the log the cache was made from, which is the truth: the cache only saves reading it.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "tallydb/error.h"

namespace tallydb {

using base::Bytes;
using base::ByteView;

inline constexpr std::size_t kRowEntryBytes = 32;

// The hash the index is sorted by; fixed, since files hold it.
std::uint64_t row_key_hash(ByteView key);

// A cache file mapped into memory, and the log it was made from, from which what turns out
// damaged in it is read again.
class MappedCache {
 public:
  // Maps the `size` bytes of the open `fd` (which may be closed afterwards).
  static std::expected<std::shared_ptr<MappedCache>, std::string> map(int fd, std::uint64_t size);
  MappedCache(const MappedCache&) = delete;
  MappedCache& operator=(const MappedCache&) = delete;
  ~MappedCache();

  ByteView bytes() const { return {data_, size_}; }

  // Where the file lies and the log it stands for: `log_fd` (owned from here on) reads the log's
  // first `covered` bytes. A read-write database may remove the file once it is found damaged.
  void set_source(const std::filesystem::path& path, dev_t dev, ino_t ino, int log_fd,
                  std::uint64_t covered, bool may_remove);

  // Hands `fn` the body of every change of table `table_id` that the log's covered records
  // hold, in the order written.
  std::expected<void, DbError> for_each_logged_change(
      std::uint64_t table_id, const std::function<void(ByteView)>& fn) const;

  // A part of the file failed its check: warns (once), and on a read-write database removes the
  // file if it is still this one, so that the next open replays the log and writes it afresh.
  void report_damage(std::string_view what) const;
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }

 private:
  MappedCache() = default;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int log_fd_ = -1;
  std::uint64_t covered_ = 0;
  bool may_remove_ = false;
  mutable std::atomic<bool> damaged_{false};
};

// One table's rows in a mapped cache. The blocks are views into the mapping, which the rows
// keep alive.
class CachedRows {
 public:
  CachedRows(std::shared_ptr<const MappedCache> file, std::uint64_t table_id, std::size_t count,
             ByteView index, ByteView keys, ByteView values)
      : file_(std::move(file)),
        table_id_(table_id),
        count_(count),
        index_(index),
        keys_(keys),
        values_(values) {}

  std::size_t size() const { return count_; }
  // The row whose key encodes as `key`.
  std::optional<std::size_t> find(ByteView key) const;
  // The row's key encoding; empty when the index points outside the keys (never for a file
  // that passed its check, short of a writer's fault).
  ByteView key(std::size_t row) const;
  // The row's value encoding, or nothing when it fails its check sum.
  std::optional<ByteView> value(std::size_t row) const;

  const MappedCache& file() const { return *file_; }
  std::uint64_t table_id() const { return table_id_; }

 private:
  std::shared_ptr<const MappedCache> file_;
  std::uint64_t table_id_ = 0;
  std::size_t count_ = 0;
  ByteView index_, keys_, values_;
};

// Stops the program: a row the cache's check sums vouch for cannot be read, or a damaged one
// cannot be read back from the log either. Answering without it would be a wrong answer.
[[noreturn]] void cached_row_unreadable(const std::string& why);

}  // namespace tallydb
