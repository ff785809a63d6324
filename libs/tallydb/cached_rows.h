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
// A table whose values are indexed by terms (lookup.h) has a fourth block, the terms: one entry
// of kTermEntryBytes per term of a row's value, sorted by (term hash, row field):
//   u64 term hash | u32 row field: the row (its position in the index) in the low 31 bits, and
//   in the top bit whether the term is the first its value gives
// so that the rows holding a term (the files in a folder, say) are found without reading the
// others. The values are written in the order of their first terms, so that the values one term
// finds lie together in the file; a cache written afresh keeps that order from the flags. A term entry only names a row to look at: the reader checks the row's value for the
// term itself, so a hash shared by two terms costs a look and never a wrong answer.
// The index, the keys and the terms are checked whole when the cache is opened (one CRC-32C over
// the index, the keys and the terms), so that a lookup can believe what it finds there, also that
// a key or a term is absent; a value is checked where it is decoded. A value that fails its check
// is read back from the log the cache was made from, which is the truth: the cache only saves
// reading it.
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
inline constexpr std::size_t kTermEntryBytes = 12;
inline constexpr std::uint32_t kTermRowMask = 0x7fffffff;
inline constexpr std::uint32_t kFirstTermFlag = 0x80000000;

// The hash the index is sorted by; fixed, since files hold it.
std::uint64_t row_key_hash(ByteView key);
// The hash of a term (its kind and its bytes) the terms are sorted by; fixed, since files hold it.
std::uint64_t row_term_hash(std::uint8_t kind, ByteView key);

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

  // Gives back this process's pages of `part` (a view into the mapping) that lie wholly inside
  // it. They stay in the page cache: a later read maps them again, the same bytes. For a part
  // not to be read again for long (the rows of a cleared table), so that what was read of it
  // stops counting as this process's memory.
  void release_pages(ByteView part) const;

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
             ByteView index, ByteView keys, ByteView values, ByteView terms = {})
      : file_(std::move(file)),
        table_id_(table_id),
        count_(count),
        index_(index),
        keys_(keys),
        values_(values),
        terms_(terms) {}

  std::size_t size() const { return count_; }
  // The row whose key encodes as `key`.
  std::optional<std::size_t> find(ByteView key) const;
  // The row's key encoding; empty when the index points outside the keys (never for a file
  // that passed its check, short of a writer's fault).
  ByteView key(std::size_t row) const;
  // The row's value encoding, or nothing when it fails its check sum.
  std::optional<ByteView> value(std::size_t row) const;

  // The rows whose value the cache's writer found holding a term of hash `hash` (rows the index
  // does not have are left out).
  template <class Fn>
  void each_row_with_term(std::uint64_t hash, Fn&& fn) const {
    for (std::size_t at = first_term_at(hash); at < term_count(); ++at) {
      const std::uint8_t* p = terms_.data() + at * kTermEntryBytes;
      if (load_u64(p) != hash) break;
      const std::size_t row = load_u32(p + 8) & kTermRowMask;
      if (row < count_) fn(row);
    }
  }
  // Every (row, term hash, whether it is the value's first term) the terms hold, in their order.
  template <class Fn>
  void each_term(Fn&& fn) const {
    for (std::size_t at = 0; at < term_count(); ++at) {
      const std::uint8_t* p = terms_.data() + at * kTermEntryBytes;
      const std::uint32_t field = load_u32(p + 8);
      const std::size_t row = field & kTermRowMask;
      if (row < count_) fn(row, load_u64(p), (field & ~kTermRowMask) != 0);
    }
  }

  const MappedCache& file() const { return *file_; }
  std::uint64_t table_id() const { return table_id_; }
  // MappedCache::release_pages of the values' block: for rows whose values are all decoded.
  void release_values() const { file_->release_pages(values_); }
  // MappedCache::release_pages of every block of these rows.
  void release_pages() const {
    for (ByteView part : {index_, keys_, values_, terms_}) file_->release_pages(part);
  }

 private:
  static std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  static std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  std::size_t term_count() const { return terms_.size() / kTermEntryBytes; }
  // The first entry whose hash is not below `hash`.
  std::size_t first_term_at(std::uint64_t hash) const;

  std::shared_ptr<const MappedCache> file_;
  std::uint64_t table_id_ = 0;
  std::size_t count_ = 0;
  ByteView index_, keys_, values_, terms_;
};

// Stops the program: a row the cache's check sums vouch for cannot be read, or a damaged one
// cannot be read back from the log either. Answering without it would be a wrong answer.
[[noreturn]] void cached_row_unreadable(const std::string& why);

}  // namespace tallydb
