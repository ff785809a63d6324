#pragma once
// A derived copy of a schema's tables in the file "db.cache" beside its logs, so that an open
// reads the live values and replays only what the log gained since, instead of its whole
// history.
//
// The log stays the truth and its format is untouched: nothing of the cache is ever written into
// a log, a reader that knows only the log's format never looks at it, and removing it loses
// nothing. A cache is used only when it fits the active log: the same log name, a log at least
// as long as the length the cache covers, and the same CRC-32C over the first and the last
// kCacheWindow bytes of that length. A log only grows (its one cut is of an incomplete record
// past every whole one), so those bytes tell a log that went on from the cached one apart from
// one that was replaced or rewritten, without reading a history that grows with every commit.
// A cache that does not fit, is torn or is damaged is set aside with a warning and the open
// replays the log; it is never an error.
//
// The file, mapped by the process that opens it:
//   the header: a frame as in a log (an 8-byte big-endian length, then the body) whose body ends
//     in the CRC-32C (tallydb/check_sum.h) of the rest of it, little-endian, and holds CacheCover;
//   each table's section: for a key-value table its rows, read in place as they are needed,
//     with the terms of its values when it has any (tallydb/cached_rows.h); for any other, its
//     snapshot as checked frames as the header's, applied at open;
//   the directory: a checked frame naming each table's section, its size and its check sums,
//     and the size of the whole file;
//   the footer: kFooterMagic, the directory's offset (u64) and the CRC-32C of both (u32),
//     little-endian.
// What an open reads and checks is the header, the footer, the directory, the small tables and
// each key-value table's index, keys and terms; a value is checked against its own CRC-32C when it is
// first decoded, and one that fails it is read from the log instead (and the cache set aside to
// be written afresh). A cache is written under a name of its own and renamed into place whole,
// never changed where it lies: a process that mapped the file it replaced goes on reading that
// one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tallydb/cached_rows.h"
#include "tallydb/error.h"
#include "tallydb/log.h"
#include "tallydb/views/table_view.h"

namespace tallydb {

inline constexpr std::string_view kTablesCacheName = "db.cache";
inline constexpr std::size_t kCacheWindow = std::size_t{64} << 10;

// What a cache says of the log its tables were read from.
struct CacheCover {
  std::string log_name;          // the file name of that log
  std::uint64_t length = 0;      // how many of its bytes the tables hold
  std::uint32_t head_crc = 0;    // CRC-32C of its first kCacheWindow bytes (all, when shorter)
  std::uint32_t tail_crc = 0;    // CRC-32C of the last kCacheWindow bytes before `length`
  std::uint64_t seq = 0;         // the sequence number reached at `length`
  std::uint64_t last_modified = 0;
  std::uint64_t file_bytes = 0;  // the size of the cache file itself
  // The file the tables read their rows from, when it was loaded (not when it was written).
  std::shared_ptr<const MappedCache> mapped;
};

// The cover of `log` as the tables hold it at `length`; file_bytes is left 0.
std::expected<CacheCover, DbError> cover_of(const DbLog& log, std::uint64_t length,
                                            std::uint64_t seq, std::uint64_t last_modified);

// Writes the cache of `tables` (which hold no pending change) as covering `cover`, replacing any
// cache there; the size written is returned.
std::expected<std::uint64_t, DbError> write_tables_cache(const std::filesystem::path& dir,
                                                         const CacheCover& cover,
                                                         std::span<TableView* const> tables);

// Fills the empty `tables` from the cache in the log's directory when there is one that fits
// `log` (key-value tables keep reading their rows from it); otherwise they stay empty and
// nothing is returned (with a warning, unless there was no cache at all).
std::optional<CacheCover> load_tables_cache(const DbLog& log, std::span<TableView* const> tables);

}  // namespace tallydb
