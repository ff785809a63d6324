/*
 * Writes a snapshot of the tables to one file beside the log and fills the tables from it again,
 * so that the log need not be replayed up to the covered length. The file is a header frame, one
 * section per table, a directory frame and a fixed-size footer; loading takes the header first,
 * then goes from the footer to the directory and from there to the sections. Tables kept as events
 * are decoded frame by frame, while tables kept as rows are handed slices of the mapped file. A
 * load that fails at any step resets the tables and returns nothing. The encoding and decoding
 * halves mirror each other field by field, so a change to one needs the same change in the other.
 */
#include "tallydb/tables_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "tallydb/check_sum.h"
#include "tallydb/frame.h"

namespace tallydb {

namespace fs = std::filesystem;

namespace {

// The version is in the name: a cache of another version does not decode as this one's and is
// rebuilt from the log (version 1 was checked by zlib's CRC-32, version 2 was read whole,
// version 3 had no terms).
constexpr std::string_view kMagic = "tallydb tables cache 4";
constexpr std::string_view kDirectoryMagic = "tables";
constexpr std::string_view kFooterMagic = "tdbcend4";
// Magic, directory offset and CRC make 20 bytes. The size is fixed because the reader finds the
// footer by counting back from the end of the file.
constexpr std::size_t kFooterBytes = 8 + 8 + 4;
constexpr std::size_t kCrcBytes = 4;
// Writes go out in pieces of about this size; a small table's snapshot is cut into frames of it.
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

// These numbers are stored in the directory and decide which fields follow, so renumbering them
// changes how existing caches are read.
constexpr std::uint64_t kEventsSection = 0;
constexpr std::uint64_t kRowsSection = 1;

std::uint32_t crc_of(ByteView b) { return crc32c(0, b); }

// Appends the low `n` bytes of `v`, lowest first: 0x0102 with n = 4 gives 02 01 00 00. Higher
// bytes are dropped silently, so the caller makes sure that the value fits.
void put_le(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The inverse of put_le. The caller must have checked that `n` bytes are there, and `n` may be at
// most 8, as a shift by 64 bits or more is undefined.
std::uint64_t get_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// A frame whose body is what `encode` writes, followed by its CRC-32C.
template <class Fn>
void write_checked_frame(Bytes& out, Fn&& encode) {
  // Taken before the frame is begun: the body starts right behind the length header, and the CRC
  // covers the body alone.
  const std::size_t start = out.size() + kFrameHeader;
  write_frame(out, [&](base::codec::VarintWriter& w) {
    encode(w);
    // The view is made only after `encode` has run, since writing to `out` may move its storage.
    // The CRC is part of the frame's body, so the length in the header counts it too.
    const std::uint32_t c = crc_of(ByteView(out).subspan(start));
    for (std::size_t i = 0; i < kCrcBytes; ++i) w.write_u8(static_cast<std::uint8_t>(c >> (8 * i)));
  });
}

// The checked frame at `at` of `file`, which must end by `limit`: its body without the CRC, and
// the offset behind it.
struct CheckedFrame {
  // Points into the file's bytes and owns nothing, so it is valid only as long as they are.
  ByteView content;
  std::size_t end = 0;
};
std::expected<CheckedFrame, std::string> checked_frame_at(ByteView file, std::size_t at,
                                                          std::size_t limit) {
  // The order of the two tests matters: `limit - at` would wrap around if `at` were beyond
  // `limit`.
  if (at > limit || limit - at < kFrameHeader) return std::unexpected("it ends inside a frame");
  std::uint64_t n = 0;
  // The length is stored highest byte first, unlike the CRC and the footer's numbers, which are
  // lowest first.
  for (std::size_t i = 0; i < kFrameHeader; ++i) n = (n << 8) | file[at + i];
  // The lower bound keeps `body.size() - kCrcBytes` from wrapping; the upper one keeps the body
  // inside `limit`. With 100 bytes left behind the header, lengths 4 to 100 pass, and 4 means an
  // empty content.
  if (n < kCrcBytes || n > limit - at - kFrameHeader)
    return std::unexpected("it ends inside a frame");
  const ByteView body = file.subspan(at + kFrameHeader, static_cast<std::size_t>(n));
  const ByteView content = body.first(body.size() - kCrcBytes);
  if (crc_of(content) != get_le(body.data() + content.size(), kCrcBytes))
    return std::unexpected("a frame fails its check sum");
  return CheckedFrame{content, at + kFrameHeader + static_cast<std::size_t>(n)};
}

// The buffer is emptied whether or not the write succeeded, so a caller must count its bytes
// beforehand and give up on an error.
std::expected<void, DbError> write_out(int fd, Bytes& buffer, const fs::path& path) {
  auto w = write_all(fd, buffer, "write " + path.string());
  buffer.clear();
  return w;
}

// What the directory says of one table's section. Offsets are from the start of the file.
struct Section {
  std::uint64_t kind = kEventsSection;
  // The table's place in the `tables` span, so writer and loader must pass their tables in the
  // same order.
  std::uint64_t table_id = 0;
  std::uint64_t last_modified = 0;
  // Events: the frames at [offset, offset + length), `count` of them.
  // Rows: `count` rows; the values, keys, index and terms blocks; the CRC-32C of index, keys
  // and terms in that order.
  std::uint64_t count = 0;
  // For a rows section this is the values block.
  std::uint64_t offset = 0, length = 0;
  std::uint64_t keys_offset = 0, keys_length = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t terms_offset = 0, terms_count = 0;
  std::uint64_t crc = 0;
};

void encode_section(base::codec::VarintWriter& w, const Section& s) {
  w.write_varint_u64(s.kind);
  w.write_varint_u64(s.table_id);
  w.write_varint_u64(s.last_modified);
  w.write_varint_u64(s.count);
  w.write_varint_u64(s.offset);
  w.write_varint_u64(s.length);
  // An events section stops here, as each of its frames carries a CRC of its own.
  if (s.kind == kRowsSection) {
    w.write_varint_u64(s.keys_offset);
    w.write_varint_u64(s.keys_length);
    w.write_varint_u64(s.index_offset);
    w.write_varint_u64(s.terms_offset);
    w.write_varint_u64(s.terms_count);
    w.write_varint_u64(s.crc);
  }
}

std::optional<Section> decode_section(base::codec::VarintReader& r) {
  Section s;
  // The kind comes first because it decides whether the second group of fields follows. The order
  // is that of encode_section.
  for (std::uint64_t* f : {&s.kind, &s.table_id, &s.last_modified, &s.count, &s.offset, &s.length}) {
    auto v = r.read_varint_u64();
    if (!v) return std::nullopt;
    *f = *v;
  }
  if (s.kind == kRowsSection) {
    for (std::uint64_t* f : {&s.keys_offset, &s.keys_length, &s.index_offset, &s.terms_offset,
                             &s.terms_count, &s.crc}) {
      auto v = r.read_varint_u64();
      if (!v) return std::nullopt;
      *f = *v;
    }
  } else if (s.kind != kEventsSection) {
    // The number of fields of an unknown kind cannot be known, so neither this section nor the
    // ones behind it could be read.
    return std::nullopt;
  }
  return s;
}

std::expected<CacheCover, std::string> read_header(ByteView body) {
  base::codec::VarintReader r(body);
  auto magic = r.read_raw(kMagic.size());
  // Compared before anything else is decoded, so that a cache of another version is reported as
  // such and not as a damaged header.
  if (!magic || !std::equal(magic->begin(), magic->end(), kMagic.begin()))
    return std::unexpected("it is not a cache of this engine's tables");
  CacheCover c;
  auto name = r.read_text();
  auto length = r.read_varint_u64();
  auto head = r.read_varint_u64();
  auto tail = r.read_varint_u64();
  auto seq = r.read_varint_u64();
  auto modified = r.read_varint_u64();
  // The CRCs travel as 64-bit varints and are narrowed below; a value above 32 bits is refused
  // instead of being cut to one that might match.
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
  // A longer log is fine: the cover speaks only for its first `length` bytes. A shorter one is
  // refused here, before cover_of would read beyond its end.
  if (*size < cached.length)
    return "the log is shorter (" + std::to_string(*size) + " bytes) than the " +
           std::to_string(cached.length) + " it covers";
  // Runs the same computation over the same stretch of today's log. Only the windows at its two
  // ends are read, so the cost does not grow with the log.
  auto now = cover_of(log, cached.length, cached.seq, cached.last_modified);
  if (!now) return "the log cannot be read: " + now.error().describe();
  if (now->head_crc != cached.head_crc || now->tail_crc != cached.tail_crc)
    return "the log's bytes are not those it was made from";
  return std::nullopt;
}


// Whether [offset, offset + length) lies within [from, to).
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t from, std::uint64_t to) {
  // Written without `offset + length`, which could wrap for numbers read from a file. In [100,
  // 200), offset 150 passes with length 50 and fails with 51.
  return offset >= from && offset <= to && length <= to - offset;
}

// Fills the tables from the sections the directory lists; why the cache cannot be used, or
// nothing when every table is filled.
std::optional<std::string> load_sections(const std::shared_ptr<MappedCache>& mapped,
                                         std::size_t body_from, std::size_t body_to,
                                         ByteView directory, std::span<TableView* const> tables) {
  const ByteView file = mapped->bytes();
  base::codec::VarintReader r(directory);
  auto magic = r.read_raw(kDirectoryMagic.size());
  auto count = r.read_varint_u64();
  if (!magic || !std::equal(magic->begin(), magic->end(), kDirectoryMagic.begin()) || !count)
    return "its directory does not decode";
  // Together with the range and duplicate tests below this proves that each table gets exactly one
  // section: as many distinct valid ids as there are tables leave none out.
  if (*count != tables.size()) return "it holds another number of tables than the schema";
  std::vector<bool> seen(tables.size());
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto s = decode_section(r);
    if (!s) return "its directory does not decode";
    if (s->table_id >= tables.size() || seen[s->table_id])
      return "it names a table the schema does not have";
    seen[s->table_id] = true;
    TableView& table = *tables[s->table_id];
    // The kind decides whether the table is filled by apply or by adopt_rows, so it has to agree
    // with what the table itself expects.
    if ((s->kind == kRowsSection) != table.cached_as_rows())
      return "it holds a table in another form than the schema's";
    if (s->kind == kEventsSection) {
      if (!within(s->offset, s->length, body_from, body_to)) return "a section lies outside it";
      std::size_t at = static_cast<std::size_t>(s->offset);
      const std::size_t end = static_cast<std::size_t>(s->offset + s->length);
      std::uint64_t frames = 0;
      while (at < end) {
        // The limit is the section's end, not the file's, so a frame cannot run into the next
        // section and the loop stops exactly at `end`.
        auto frame = checked_frame_at(file, at, end);
        if (!frame) return frame.error();
        // Frames are applied as they are read, so a later failure leaves this table partly filled;
        // load_tables_cache then resets them all.
        if (auto applied = table.apply(s->last_modified, frame->content); !applied)
          return "a value does not decode: " + applied.error().describe();
        at = frame->end;
        ++frames;
      }
      // A section length that stops at a frame boundary passes the frame checks, and only the
      // count shows that pieces are missing.
      if (frames != s->count) return "a table ends before its last piece";
      continue;
    }
    // Dividing first keeps the multiplications below from overflowing. With the 32-byte entries
    // that the writer emits, a body of 3200 bytes admits at most 100 rows.
    if (s->count > (body_to - body_from) / kRowEntryBytes ||
        s->terms_count > (body_to - body_from) / kTermEntryBytes)
      return "a section lies outside it";
    if (s->terms_count != 0 && !table.has_terms())
      return "it holds terms of a table that has none";
    const std::uint64_t index_length = s->count * kRowEntryBytes;
    const std::uint64_t terms_length = s->terms_count * kTermEntryBytes;
    if (!within(s->offset, s->length, body_from, body_to) ||
        !within(s->keys_offset, s->keys_length, body_from, body_to) ||
        !within(s->index_offset, index_length, body_from, body_to) ||
        !within(s->terms_offset, terms_length, body_from, body_to))
      return "a section lies outside it";
    const ByteView index = file.subspan(static_cast<std::size_t>(s->index_offset),
                                        static_cast<std::size_t>(index_length));
    const ByteView keys = file.subspan(static_cast<std::size_t>(s->keys_offset),
                                       static_cast<std::size_t>(s->keys_length));
    const ByteView terms = file.subspan(static_cast<std::size_t>(s->terms_offset),
                                        static_cast<std::size_t>(terms_length));
    // Must chain the blocks in the writer's order, though they lie in the file as keys, index,
    // terms. The values are left out: each has its CRC in its index entry, so loading need not
    // read them all.
    if (crc32c(crc32c(crc_of(index), keys), terms) != s->crc)
      return "the index of a table fails its check sum";
    // The slices point into the mapping, which is why `mapped` is handed over with them.
    table.adopt_rows(CachedRows(mapped, s->table_id, static_cast<std::size_t>(s->count), index,
                                keys,
                                file.subspan(static_cast<std::size_t>(s->offset),
                                             static_cast<std::size_t>(s->length)),
                                terms),
                     s->last_modified);
  }
  // Bytes left over mean that the directory and this decoder disagree, even if every section
  // decoded.
  if (!r.at_end()) return "its directory does not decode";
  return std::nullopt;
}

// The cache's header, directory and tables; why it cannot be used, or nothing when every table
// is filled. `cover` is filled in as soon as the header is read.
std::optional<std::string> load_mapped(const std::shared_ptr<MappedCache>& mapped,
                                       const DbLog& log, std::span<TableView* const> tables,
                                       CacheCover& cover) {
  const ByteView file = mapped->bytes();
  auto head = checked_frame_at(file, 0, file.size());
  if (!head) return head.error();
  auto parsed = read_header(head->content);
  if (!parsed) return parsed.error();
  // From here on `cover` is set even when a later step fails, so the caller must go by the
  // returned reason and not by `cover`.
  cover = std::move(*parsed);
  if (auto differs = mismatch(cover, log)) return differs;
  // `head->end` is at most the file's size, so the subtraction cannot wrap; the test in turn
  // allows the one on the next line.
  if (file.size() - head->end < kFooterBytes) return "it ends before its footer";
  const std::size_t footer = file.size() - kFooterBytes;
  const std::uint8_t* f = file.data() + footer;
  // The CRC at byte 16 covers the magic and the directory offset, so the offset is checked before
  // it is used.
  if (!std::equal(kFooterMagic.begin(), kFooterMagic.end(), f) ||
      crc_of(file.subspan(footer, 16)) != get_le(f + 16, kCrcBytes))
    return "its footer is not whole";
  const std::uint64_t directory_at = get_le(f + 8, 8);
  // The directory has to lie between header and footer. The sections are then confined to what is
  // left, from the header's end to `directory_at`.
  if (directory_at < head->end || directory_at > footer) return "its footer is not whole";
  auto directory = checked_frame_at(file, static_cast<std::size_t>(directory_at), footer);
  if (!directory) return directory.error();
  if (directory->end != footer) return "bytes follow its directory";
  return load_sections(mapped, head->end, static_cast<std::size_t>(directory_at),
                       directory->content, tables);
}

}  // namespace

std::expected<CacheCover, DbError> cover_of(const DbLog& log, std::uint64_t length,
                                            std::uint64_t seq, std::uint64_t last_modified) {
  CacheCover c;
  c.log_name = log.path().filename().string();
  c.length = length;
  c.seq = seq;
  c.last_modified = last_modified;
  // Both windows have this size. Were kCacheWindow 4096, a length of 10000 would read [0, 4096)
  // and [5904, 10000), while a length of 100 would read the same 100 bytes twice. `length -
  // head_n` therefore cannot wrap.
  const std::size_t head_n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCacheWindow));
  auto head = log.read_at(0, head_n);
  if (!head) return std::unexpected(std::move(head.error()));
  auto tail = log.read_at(length - head_n, head_n);
  if (!tail) return std::unexpected(std::move(tail.error()));
  // A CRC over fewer bytes would describe another stretch than `length` says, so a short read
  // counts as an I/O error.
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
  // O_EXCL makes the open fail if the name exists, so this writer never shares its file with
  // another. Mode 0600 keeps the data to the owner.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(DbError::io_last("create " + part.string()));
  std::uint64_t written = 0;
  // Runs at once as a lambda, so that every early return inside still reaches the close and the
  // unlink below.
  auto body = [&]() -> std::expected<void, DbError> {
    Bytes out;
    out.reserve(kPieceBytes + 4096);  // one piece and its frame: no growth while it is written
    auto flush = [&]() -> std::expected<void, DbError> {
      written += out.size();
      return write_out(fd, out, part);
    };
    // The file offset of the next byte: with 300000 bytes flushed and 500 buffered it is 300500.
    // Offsets stay right wherever a flush happens to fall.
    auto here = [&] { return written + out.size(); };
    write_checked_frame(out, [&](base::codec::VarintWriter& w) {
      w.write_raw(base::as_bytes(kMagic));
      w.write_text(cover.log_name);
      w.write_varint_u64(cover.length);
      w.write_varint_u64(cover.head_crc);
      w.write_varint_u64(cover.tail_crc);
      w.write_varint_u64(cover.seq);
      w.write_varint_u64(cover.last_modified);
    });
    std::vector<Section> sections;
    for (std::size_t id = 0; id < tables.size(); ++id) {
      const TableView& table = *tables[id];
      Section s;
      s.table_id = id;
      s.last_modified = table.last_modified();
      s.offset = here();
      if (!table.cached_as_rows()) {
        // Each piece is framed and flushed before the next is asked for, so the whole snapshot is
        // not gathered in `out`.
        auto cut = table.snapshot_in_pieces(kPieceBytes, [&](ByteView piece) {
          write_checked_frame(out, [&](base::codec::VarintWriter& w) { w.write_raw(piece); });
          ++s.count;
          return flush();
        });
        if (!cut) return cut;
        s.length = here() - s.offset;
        sections.push_back(s);
        continue;
      }
      // The values go out as they come; the keys, the index and the terms, a small part, are
      // held until they are sorted.
      struct Row {
        // Offsets are relative to their own block: values of 10 and 5 bytes get `value_off` 0 and
        // 10. Sorting the rows later thus moves neither values nor keys.
        std::uint64_t hash, value_off;
        std::uint32_t value_len, value_crc, key_off, key_len;
        std::uint32_t terms_from, terms_to;  // in `row_terms`
      };
      std::vector<Row> rows;
      std::vector<std::uint64_t> row_terms;
      Bytes keys;
      auto each = table.for_each_row([&](ByteView key, ByteView value,
                                         std::span<const std::uint64_t> terms)
                                         -> std::expected<void, DbError> {
        // Key offsets and term positions are held in 32 bits, and a row's number shares its 32
        // bits with kFirstTermFlag, hence the kTermRowMask bound. The sums are tested as
        // differences so that they cannot wrap.
        if (key.size() > UINT32_MAX - keys.size() || value.size() > UINT32_MAX ||
            terms.size() > UINT32_MAX - row_terms.size() || rows.size() >= kTermRowMask)
          return std::unexpected(DbError::io_errno(EFBIG, "write " + part.string()));
        // The duplicate search starts here, so it looks at this row's terms only: 7, 3, 7 is kept
        // as 7, 3, and another row may still have 7.
        const auto terms_from = static_cast<std::uint32_t>(row_terms.size());
        // Each term once, the first first.
        for (std::uint64_t t : terms)
          if (std::find(row_terms.begin() + terms_from, row_terms.end(), t) == row_terms.end())
            row_terms.push_back(t);
        rows.push_back(Row{row_key_hash(key), s.length, static_cast<std::uint32_t>(value.size()),
                           crc_of(value), static_cast<std::uint32_t>(keys.size()),
                           static_cast<std::uint32_t>(key.size()), terms_from,
                           static_cast<std::uint32_t>(row_terms.size())});
        keys.insert(keys.end(), key.begin(), key.end());
        out.insert(out.end(), value.begin(), value.end());
        s.length += value.size();
        // Small values gather until a piece is full. What remains goes out with the keys, index
        // and terms after the last row.
        if (out.size() >= kPieceBytes) return flush();
        return {};
      });
      if (!each) return each;
      // Rows with equal hashes end up side by side, ordered by key bytes, so the result does not
      // depend on the order in which the table gave distinct keys.
      std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        const ByteView ka = ByteView(keys).subspan(a.key_off, a.key_len);
        const ByteView kb = ByteView(keys).subspan(b.key_off, b.key_len);
        return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
      });
      // Each term names its row by the row's place in the sorted index.
      std::vector<std::pair<std::uint64_t, std::uint32_t>> terms;
      terms.reserve(row_terms.size());
      // Has to run after the sort, as `at` is the final place. A row at place 5 with terms 7, 3
      // gives (7, 5 with the flag) and (3, 5); a row without terms gives nothing.
      for (std::size_t at = 0; at < rows.size(); ++at)
        for (std::uint32_t t = rows[at].terms_from; t < rows[at].terms_to; ++t)
          terms.emplace_back(row_terms[t], static_cast<std::uint32_t>(at) |
                                               (t == rows[at].terms_from ? kFirstTermFlag : 0));
      // Swapping with an empty vector gives the memory back before the next blocks are built,
      // which clear() would not do.
      std::vector<std::uint64_t>().swap(row_terms);
      // By term first, then by the row number with its flag included.
      std::sort(terms.begin(), terms.end());
      Bytes index;
      index.reserve(rows.size() * kRowEntryBytes);
      // Written field by field, 8 + 8 + 4 * 4 = 32 bytes, so the file depends on neither the
      // machine's byte order nor the struct's padding. The term positions are left out, as the
      // terms block holds that link.
      for (const Row& row : rows) {
        put_le(index, row.hash, 8);
        put_le(index, row.value_off, 8);
        put_le(index, row.value_len, 4);
        put_le(index, row.value_crc, 4);
        put_le(index, row.key_off, 4);
        put_le(index, row.key_len, 4);
      }
      Bytes term_block;
      term_block.reserve(terms.size() * kTermEntryBytes);
      for (const auto& [hash, row] : terms) {
        put_le(term_block, hash, 8);
        put_le(term_block, row, 4);
      }
      s.kind = kRowsSection;
      s.count = rows.size();
      s.terms_count = terms.size();
      // Index, keys, terms: load_sections recomputes the chain in this order.
      s.crc = crc32c(crc32c(crc_of(index), keys), term_block);
      // Each block's offset is taken just before the block is appended; the keys begin where the
      // values end.
      s.keys_offset = here();
      s.keys_length = keys.size();
      out.insert(out.end(), keys.begin(), keys.end());
      s.index_offset = here();
      out.insert(out.end(), index.begin(), index.end());
      s.terms_offset = here();
      out.insert(out.end(), term_block.begin(), term_block.end());
      if (auto f = flush(); !f) return f;
      sections.push_back(s);
    }
    const std::uint64_t directory_at = here();
    write_checked_frame(out, [&](base::codec::VarintWriter& w) {
      w.write_raw(base::as_bytes(kDirectoryMagic));
      w.write_varint_u64(sections.size());
      for (const Section& s : sections) encode_section(w, s);
    });
    // A position within `out`, not in the file: the CRC below covers the 16 bytes appended from
    // here.
    const std::size_t footer = out.size();
    out.insert(out.end(), kFooterMagic.begin(), kFooterMagic.end());
    put_le(out, directory_at, 8);
    put_le(out, crc_of(ByteView(out).subspan(footer)), kCrcBytes);
    return flush();
  }();
  ::close(fd);
  // The rename happens only after everything was written, and it replaces the target in one step:
  // a reader opening the name gets the old cache or the new one. On failure the part file is
  // removed.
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
  // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer; this way the open
  // returns and the file type test below refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A cache that does not exist is an ordinary case and gives no warning.
    if (errno != ENOENT) warn("the tables cache " + path.string() + " cannot be opened (" +
                              std::string(std::strerror(errno)) + "); the log is replayed");
    return std::nullopt;
  }
  struct stat st {};
  // From here on exactly one of the two ends up set: a reason to warn about, or the cover to
  // return.
  std::optional<std::string> why;
  std::optional<CacheCover> loaded;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (auto mapped = MappedCache::map(fd, static_cast<std::uint64_t>(st.st_size)); !mapped) {
    why = mapped.error();
  } else {
    CacheCover cover;
    why = load_mapped(*mapped, log, tables, cover);
    // A damaged value is read back from the log the cache was made of, through a descriptor of
    // its own: the log may be switched for another while the tables still read the rows.
    std::expected<int, DbError> log_fd = why ? std::expected<int, DbError>(-1) : log.duplicate_fd();
    // Without this descriptor damaged values could not be read back, so the cache is dropped even
    // though it loaded.
    if (!log_fd) why = "the log cannot be opened again: " + log_fd.error().describe();
    // Some tables may already hold events or rows from the cache; replaying the log has to start
    // from empty ones.
    if (why) {
      for (TableView* t : tables) t->reset();
    } else {
      (*mapped)->set_source(path, st.st_dev, st.st_ino, *log_fd, cover.length, !log.read_only());
      cover.file_bytes = static_cast<std::uint64_t>(st.st_size);
      // Hands the caller a share in the mapping along with the cover.
      cover.mapped = *mapped;
      loaded = std::move(cover);
    }
  }
  ::close(fd);
  if (why) warn("the tables cache " + path.string() + " is not used: " + *why +
                "; the log is replayed");
  return loaded;
}

}  // namespace tallydb
