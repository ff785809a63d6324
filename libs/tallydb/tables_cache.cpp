#include "tallydb/tables_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/uuid.h"
#include "tallydb/check_sum.h"
#include "tallydb/frame.h"

namespace tallydb {

namespace fs = std::filesystem;

namespace {

// The version is in the name: a cache of another version does not decode as this one's and is
// rebuilt from the log (version 1 was checked by zlib's CRC-32).
constexpr std::string_view kMagic = "tallydb tables cache 2";
constexpr std::string_view kEndMagic = "end";
constexpr std::size_t kCrcBytes = 4;
// A table's snapshot is cut into events of about this size.
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

std::uint32_t crc_of(ByteView b) { return crc32c(0, b); }

// A frame whose body is what `encode` writes, followed by its CRC-32C.
template <class Fn>
void write_checked_frame(Bytes& out, Fn&& encode) {
  const std::size_t start = out.size() + kFrameHeader;
  write_frame(out, [&](base::codec::VarintWriter& w) {
    encode(w);
    const std::uint32_t c = crc_of(ByteView(out).subspan(start));
    for (std::size_t i = 0; i < kCrcBytes; ++i) w.write_u8(static_cast<std::uint8_t>(c >> (8 * i)));
  });
}

std::expected<void, DbError> write_out(int fd, Bytes& buffer, const fs::path& path) {
  auto w = write_all(fd, buffer, "write " + path.string());
  buffer.clear();
  return w;
}

// Reads the cache file a frame at a time; each body is checked against its CRC before it is
// handed out, and a length is believed only as far as the file reaches.
class CacheReader {
 public:
  CacheReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // The next body without its CRC, or why there is none.
  std::expected<ByteView, std::string> next() {
    if (size_ - pos_ < kFrameHeader) return std::unexpected("it ends inside a frame");
    std::uint8_t head[kFrameHeader];
    if (!read_exact(head, kFrameHeader)) return std::unexpected("it cannot be read");
    std::uint64_t n = 0;
    for (std::uint8_t b : head) n = (n << 8) | b;
    if (n < kCrcBytes || n > size_ - pos_) return std::unexpected("it ends inside a frame");
    body_.resize(static_cast<std::size_t>(n));
    if (!read_exact(body_.data(), body_.size())) return std::unexpected("it cannot be read");
    const ByteView content = ByteView(body_).first(body_.size() - kCrcBytes);
    std::uint32_t want = 0;
    for (std::size_t i = 0; i < kCrcBytes; ++i)
      want |= static_cast<std::uint32_t>(body_[content.size() + i]) << (8 * i);
    if (crc_of(content) != want) return std::unexpected("a frame fails its check sum");
    return content;
  }
  bool at_end() const { return pos_ == size_; }

 private:
  bool read_exact(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(pos_ + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    pos_ += n;
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  Bytes body_;
};

std::expected<CacheCover, std::string> read_header(ByteView body) {
  base::codec::VarintReader r(body);
  auto magic = r.read_raw(kMagic.size());
  if (!magic || !std::equal(magic->begin(), magic->end(), kMagic.begin()))
    return std::unexpected("it is not a cache of this engine's tables");
  CacheCover c;
  auto name = r.read_text();
  auto length = r.read_varint_u64();
  auto head = r.read_varint_u64();
  auto tail = r.read_varint_u64();
  auto seq = r.read_varint_u64();
  auto modified = r.read_varint_u64();
  if (!name || !length || !head || !tail || !seq || !modified || !r.at_end() || *head > UINT32_MAX ||
      *tail > UINT32_MAX)
    return std::unexpected("its header does not decode");
  c.log_name = std::move(*name);
  c.length = *length;
  c.head_crc = static_cast<std::uint32_t>(*head);
  c.tail_crc = static_cast<std::uint32_t>(*tail);
  c.seq = *seq;
  c.last_modified = *modified;
  return c;
}

// Why the cache does not fit the log, or nothing when it does.
std::optional<std::string> mismatch(const CacheCover& cached, const DbLog& log) {
  if (cached.log_name != log.path().filename().string())
    return "it was made from " + cached.log_name + ", not " + log.path().filename().string();
  auto size = log.file_size();
  if (!size) return "the log cannot be read: " + size.error().describe();
  if (*size < cached.length)
    return "the log is shorter (" + std::to_string(*size) + " bytes) than the " +
           std::to_string(cached.length) + " it covers";
  auto now = cover_of(log, cached.length, cached.seq, cached.last_modified);
  if (!now) return "the log cannot be read: " + now.error().describe();
  if (now->head_crc != cached.head_crc || now->tail_crc != cached.tail_crc)
    return "the log's bytes are not those it was made from";
  return std::nullopt;
}

// Applies the cache's events; why it cannot be used, or nothing when every table is filled.
std::optional<std::string> load_events(CacheReader& reader, std::span<TableView* const> tables) {
  std::uint64_t events = 0;
  for (;;) {
    auto body = reader.next();
    if (!body) return body.error();
    auto event = decode_exact<Event>(*body);
    if (!event) {
      base::codec::VarintReader r(*body);
      auto magic = r.read_raw(kEndMagic.size());
      auto count = r.read_varint_u64();
      if (!magic || !std::equal(magic->begin(), magic->end(), kEndMagic.begin()) || !count ||
          !r.at_end())
        return "a frame does not decode";
      if (*count != events) return "it ends before its last table";
      if (!reader.at_end()) return "bytes follow its end";
      return std::nullopt;
    }
    if (event->table_id >= tables.size() || !event->last_modified)
      return "it names a table the schema does not have";
    if (auto applied = tables[event->table_id]->apply(*event->last_modified, event->payload);
        !applied)
      return "a value does not decode: " + applied.error().describe();
    ++events;
  }
}

}  // namespace

std::expected<CacheCover, DbError> cover_of(const DbLog& log, std::uint64_t length,
                                            std::uint64_t seq, std::uint64_t last_modified) {
  CacheCover c;
  c.log_name = log.path().filename().string();
  c.length = length;
  c.seq = seq;
  c.last_modified = last_modified;
  const std::size_t head_n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCacheWindow));
  auto head = log.read_at(0, head_n);
  if (!head) return std::unexpected(std::move(head.error()));
  auto tail = log.read_at(length - head_n, head_n);
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (head->size() != head_n || tail->size() != head_n)
    return std::unexpected(DbError::io_errno(EIO, "read " + log.path().string()));
  c.head_crc = crc_of(*head);
  c.tail_crc = crc_of(*tail);
  return c;
}

std::expected<std::uint64_t, DbError> write_tables_cache(const fs::path& dir,
                                                         const CacheCover& cover,
                                                         std::span<TableView* const> tables) {
  // A name of this writer's own: two processes may write their caches at once, and the one
  // renamed last stands, whole either way.
  const fs::path part = dir / (std::string(kTablesCacheName) + "." +
                               base::Uuid::new_v4().to_string() + ".part");
  const fs::path target = dir / kTablesCacheName;
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(DbError::io_last("create " + part.string()));
  std::uint64_t written = 0;
  auto body = [&]() -> std::expected<void, DbError> {
    Bytes out;
    out.reserve(kPieceBytes + 4096);  // one piece and its frame: no growth while it is written
    write_checked_frame(out, [&](base::codec::VarintWriter& w) {
      w.write_raw(base::as_bytes(kMagic));
      w.write_text(cover.log_name);
      w.write_varint_u64(cover.length);
      w.write_varint_u64(cover.head_crc);
      w.write_varint_u64(cover.tail_crc);
      w.write_varint_u64(cover.seq);
      w.write_varint_u64(cover.last_modified);
    });
    std::uint64_t events = 0;
    for (std::size_t id = 0; id < tables.size(); ++id) {
      auto cut = tables[id]->snapshot_in_pieces(kPieceBytes, [&](ByteView piece) {
        write_checked_frame(out, [&](base::codec::VarintWriter& w) {
          base::codec::encode_value(w, Event{id, tables[id]->last_modified(), piece});
        });
        ++events;
        written += out.size();
        return write_out(fd, out, part);
      });
      if (!cut) return cut;
    }
    write_checked_frame(out, [&](base::codec::VarintWriter& w) {
      w.write_raw(base::as_bytes(kEndMagic));
      w.write_varint_u64(events);
    });
    written += out.size();
    return write_out(fd, out, part);
  }();
  ::close(fd);
  if (body && ::rename(part.c_str(), target.c_str()) != 0)
    body = std::unexpected(DbError::io_last("rename " + part.string()));
  if (!body) {
    ::unlink(part.c_str());
    return std::unexpected(std::move(body.error()));
  }
  return written;
}

std::optional<CacheCover> load_tables_cache(const DbLog& log, std::span<TableView* const> tables) {
  const fs::path path = log.dir() / kTablesCacheName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) warn("the tables cache " + path.string() + " cannot be opened (" +
                              std::string(std::strerror(errno)) + "); the log is replayed");
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> why;
  std::optional<CacheCover> cover;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else {
    CacheReader reader(fd, static_cast<std::uint64_t>(st.st_size));
    auto head = reader.next();
    std::expected<CacheCover, std::string> parsed =
        head ? read_header(*head) : std::unexpected(std::move(head.error()));
    if (!parsed) {
      why = parsed.error();
    } else if (auto differs = mismatch(*parsed, log)) {
      why = std::move(differs);
    } else if (auto broken = load_events(reader, tables)) {
      why = std::move(broken);
      for (TableView* t : tables) t->reset();
    } else {
      cover = std::move(*parsed);
      cover->file_bytes = static_cast<std::uint64_t>(st.st_size);
    }
  }
  ::close(fd);
  if (why) warn("the tables cache " + path.string() + " is not used: " + *why +
                "; the log is replayed");
  return cover;
}

}  // namespace tallydb
