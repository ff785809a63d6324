/*
 * Maps a cache file, finds rows by the hash of their key, and can go through the log again when a
 * cached value is damaged. MappedCache owns the mapping and the log descriptor. CachedRows
 * searches an index of fixed-size entries sorted by hash, whose offsets lead into the key and
 * value bytes; a value is returned only when its checksum matches. report_damage() warns once and
 * may remove the file.
 */
#include "tallydb/cached_rows.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "tallydb/check_sum.h"
#include "tallydb/frame.h"
#include "tallydb/log.h"

namespace tallydb {

namespace {

// Built byte by byte, so `p` needs no alignment and the host's byte order does not matter: bytes
// 02 01 give 0x0102, or 258. `n` is at most 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

struct RowEntry {
  std::uint64_t hash, value_off;
  std::uint32_t value_len, value_crc, key_off, key_len;
};

// The fields take 32 bytes: two of 8, then four of 4. `row` is not checked here and must be below
// the row count.
RowEntry entry_at(ByteView index, std::size_t row) {
  const std::uint8_t* p = index.data() + row * kRowEntryBytes;
  return RowEntry{load_le(p, 8),
                  load_le(p + 8, 8),
                  static_cast<std::uint32_t>(load_le(p + 16, 4)),
                  static_cast<std::uint32_t>(load_le(p + 20, 4)),
                  static_cast<std::uint32_t>(load_le(p + 24, 4)),
                  static_cast<std::uint32_t>(load_le(p + 28, 4))};
}

// Fails when the file ends before `n` bytes. pread() leaves the file offset alone, so calls on one
// descriptor do not disturb each other.
bool read_exact(int fd, std::uint8_t* out, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// FNV-1a, then a final mix: the keys are mostly random ids, and a sorted index only needs the
// hash to spread them.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;

constexpr std::uint64_t fnv_step(std::uint64_t h, std::uint8_t b) { return (h ^ b) * 0x100000001b3ULL; }

// find() compares the result with hashes stored in the index, so a changed constant or step here
// would make it miss rows already written.
std::uint64_t fnv_finish(std::uint64_t h, ByteView bytes) {
  for (std::uint8_t b : bytes) h = fnv_step(h, b);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::uint64_t row_key_hash(ByteView key) { return fnv_finish(kFnvOffset, key); }

// As row_key_hash, over the kind and then the term's bytes.
std::uint64_t row_term_hash(std::uint8_t kind, ByteView key) {
  // The kind enters as a leading byte: kind 1 with "ab" hashes like the key bytes 01 61 62.
  return fnv_finish(fnv_step(kFnvOffset, kind), key);
}

std::expected<std::shared_ptr<MappedCache>, std::string> MappedCache::map(int fd,
                                                                         std::uint64_t size) {
  std::shared_ptr<MappedCache> m(new MappedCache());
  // mmap() refuses a length of 0, so an empty file returns before it.
  if (size == 0) return m;
  if (size > SIZE_MAX) return std::unexpected("it is larger than memory can map");
  void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return std::unexpected("it cannot be mapped: " + std::string(std::strerror(errno)));
  m->data_ = static_cast<const std::uint8_t*>(p);
  m->size_ = static_cast<std::size_t>(size);
  return m;
}

void MappedCache::release_pages(ByteView part) const {
  if (part.empty() || data_ == nullptr) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto lo = reinterpret_cast<std::uintptr_t>(data_);
  const std::uintptr_t hi = lo + size_;
  auto from = reinterpret_cast<std::uintptr_t>(part.data());
  auto to = from + part.size();
  if (page == 0 || from < lo || to > hi) return;
  // Rounded inward, since the edge pages may hold bytes of neighbouring parts. With 4096-byte
  // pages, addresses 5000 to 13000 become 8192 to 12288, and a part inside one page leaves nothing
  // to release. Released pages are read from the file again at the next access.
  from = (from + page - 1) / page * page;
  to = to / page * page;
  // Only advice: a mapping that keeps its pages is as correct, only larger.
  if (from < to) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

MappedCache::~MappedCache() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  if (log_fd_ >= 0) ::close(log_fd_);
}

void MappedCache::set_source(const std::filesystem::path& path, dev_t dev, ino_t ino, int log_fd,
                             std::uint64_t covered, bool may_remove) {
  path_ = path;
  dev_ = dev;
  ino_ = ino;
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = log_fd;
  covered_ = covered;
  may_remove_ = may_remove;
}

// Goes through three layers of frames: log entries, the events of an entry, the changes of an
// event. The bytes given to `fn` do not outlast the loop's buffers, so it must copy what it keeps.
// When an error is returned, `fn` may have been given some of the changes already.
std::expected<void, DbError> MappedCache::for_each_logged_change(
    std::uint64_t table_id, const std::function<void(ByteView)>& fn) const {
  const std::string what = "read the log for a damaged record of " + path_.string();
  if (log_fd_ < 0) return std::unexpected(DbError::io_errno(EBADF, what));
  // A record at a time: a rare path, and the log may be far larger than memory should hold.
  Bytes body;
  for (std::uint64_t pos = 0; pos < covered_;) {
    std::uint8_t head[kFrameHeader];
    if (covered_ - pos < kFrameHeader || !read_exact(log_fd_, head, kFrameHeader, pos))
      return std::unexpected(DbError::io_errno(EIO, what));
    std::uint64_t n = 0;  // frame lengths are big-endian
    for (std::uint8_t b : head) n = (n << 8) | b;
    // Checked before the resize, so a damaged length cannot ask for a huge buffer. The subtraction
    // cannot wrap, as the header was found to fit above.
    if (n > covered_ - pos - kFrameHeader) return std::unexpected(DbError::io_errno(EIO, what));
    body.resize(static_cast<std::size_t>(n));
    if (!read_exact(log_fd_, body.data(), body.size(), pos + kFrameHeader))
      return std::unexpected(DbError::io_errno(EIO, what));
    auto entry = decode_log_entry(body);
    if (!entry) return std::unexpected(std::move(entry.error()).at(what, pos));
    const auto* events = std::get_if<EventsEntry>(&entry->entry);
    if (events == nullptr) break;  // the log was rotated: nothing it covered lies beyond
    FrameCursor frames(events->payload);
    for (;;) {
      auto frame = frames.next_frame();
      if (!frame) return std::unexpected(std::move(frame.error()).at(what, pos));
      if (!*frame) break;
      auto event = decode_exact<Event>(**frame);
      if (!event) return std::unexpected(std::move(event.error()).at(what, pos));
      if (event->table_id != table_id) continue;
      FrameCursor changes(event->payload);
      for (;;) {
        auto change = changes.next_frame();
        if (!change) return std::unexpected(std::move(change.error()).at(what, pos));
        if (!*change) break;
        fn(**change);
      }
    }
    pos += kFrameHeader + n;
  }
  return {};
}

void MappedCache::report_damage(std::string_view what) const {
  // exchange() lets one caller through, so threads that meet damage together give one warning.
  if (damaged_.exchange(true, std::memory_order_acq_rel)) return;
  std::string removed;
  if (may_remove_) {
    // Only the file mapped here: another process may have put a sound one in its place.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
        ::unlink(path_.c_str()) == 0)
      removed = " and it is removed, to be written afresh";
  }
  warn("the tables cache " + path_.string() + " is not used for a damaged part (" +
       std::string(what) + "); the values are read from the log" + removed);
}

std::optional<std::size_t> CachedRows::find(ByteView key) const {
  const std::uint64_t h = row_key_hash(key);
  std::size_t lo = 0, hi = count_;
  // Ends at the first entry whose hash is not below `h`: with hashes 3, 7, 7, 9 and h = 7, lo is
  // 1. Different keys can share a hash, so the loop after it compares the bytes of each equal
  // entry.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (load_le(index_.data() + mid * kRowEntryBytes, 8) < h) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (; lo < count_ && load_le(index_.data() + lo * kRowEntryBytes, 8) == h; ++lo) {
    const ByteView k = this->key(lo);
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), k.size()) == 0) return lo;
  }
  return std::nullopt;
}

// Gives term_count() when every hash is smaller. The entry found may have a larger hash than the
// one asked for, so the caller must compare it.
std::size_t CachedRows::first_term_at(std::uint64_t hash) const {
  std::size_t lo = 0, hi = term_count();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (load_u64(terms_.data() + mid * kTermEntryBytes) < hash) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

ByteView CachedRows::key(std::size_t row) const {
  const RowEntry e = entry_at(index_, row);
  // Written as a subtraction so that offset plus length cannot wrap. With 100 key bytes, offset 90
  // and length 20 fail, as only 10 remain, and the view is empty.
  if (e.key_off > keys_.size() || e.key_len > keys_.size() - e.key_off) return {};
  return keys_.subspan(e.key_off, e.key_len);
}

std::optional<ByteView> CachedRows::value(std::size_t row) const {
  const RowEntry e = entry_at(index_, row);
  if (e.value_off > values_.size() || e.value_len > values_.size() - e.value_off)
    return std::nullopt;
  const ByteView v = values_.subspan(static_cast<std::size_t>(e.value_off), e.value_len);
  // Computed on every call, so the cost of a read grows with the length of the value.
  if (crc32c(0, v) != e.value_crc) return std::nullopt;
  return v;
}

// Never returns: abort() ends the process without running destructors.
void cached_row_unreadable(const std::string& why) {
  std::fprintf(stderr, "tallydb: a record of the tables cache cannot be read: %s\n", why.c_str());
  std::abort();
}

}  // namespace tallydb
