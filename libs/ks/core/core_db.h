#pragma once
// The core's database: the schema CoreV5 (ks/core/db_records.h) in "{data dir}/CoreV5",
// opened once at start-up, and the one-time migration of the previous database CoreV4 into it.
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/debug.h"
#include "base/reflect.h"
#include "ks/core/db_records.h"
#include "os/io_error.h"
#include "tallydb/error.h"
#include "tallydb/legacy.h"

namespace ks::core {

inline constexpr std::string_view kIoTarget = "vo_ra::io";
inline constexpr std::string_view kCoreDbDirName = "CoreV5";

using CoreV5 = CoreV5Schema;

// Table numbers; part of the log format.
enum CoreTable : std::size_t {
  kAccount = 0,
  kLastSynced = 1,
  kRoot = 2,
  kLocalMetadata = 3,
  kBaseMetadata = 4,
  kUsernames = 5,
  kDocEvents = 6,
  kClientId = 7,
  kIdList8 = 8,
  kLastExtractedPanic = 9,
  kIdList10 = 10,
};

namespace open_error {
struct Io {
  os::IoError error;
  static constexpr std::string_view kName = "Io";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("error", &Io::error)}; }
};
struct Db {
  tallydb::DbError error;
  static constexpr std::string_view kName = "Db";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("error", &Db::error)}; }
};
struct Legacy {
  tallydb::LegacyDbError error;
  static constexpr std::string_view kName = "Legacy";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("error", &Legacy::error)}; }
};
// Tables built from the log that fail the checks of ks/core/db_damage.h: the text names the
// file, the offset and the damage.
struct Damaged {
  std::string text;
  static constexpr std::string_view kName = "Damaged";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("text", &Damaged::text)}; }
};
}  // namespace open_error

// Why the database could not be opened.
struct CoreDbOpenError {
  std::variant<core::open_error::Io, core::open_error::Db, core::open_error::Legacy,
               core::open_error::Damaged>
      kind;
  // The operation and the file it failed on ("create directory /d/CoreV5"), when the error
  // itself does not carry them; not part of the diagnostic form.
  std::string what;
  bool debug_fmt(base::Formatter& f) const { return base::debug_value(f, kind); }
  // One sentence naming what failed on which file (and where in it).
  std::string describe() const;
};

template <class T>
using CoreDbResult = std::expected<T, CoreDbOpenError>;

// Read-write: creates the directory (each new component 0700), replays the log (cutting an
// incomplete tail, which is logged), and when no account is stored but "CoreV4.db" (or the
// older "CoreV4") is there, copies it in one transaction and removes it. A previous database
// whose content cannot be read is renamed "CoreV4.db.unreadable" (a free name beside it) with a
// warning, and the open goes on without it.
CoreDbResult<CoreV5> open_core_db(std::string_view writeable_path);

// Read-only: creates nothing, never migrates; every write transaction fails with ReadOnly.
CoreDbResult<CoreV5> open_core_db_read_only(std::string_view writeable_path);

// Both opens refuse tables that fail the checks of ks/core/db_damage.h, and a read-write open
// then brings the tables' cache up to date.

// Writes the tables' cache (tallydb/tables_cache.h) when the log has grown past it by enough to
// be worth a pass over every value, and the tables pass the damage checks; a failure to write
// it is only logged. Nothing for a read-only database.
void refresh_tables_cache(CoreV5& db);

// While one is alive in the process, a commit leaves the tables' cache as it stands; the first
// commit after the last one went writes it as refresh_tables_cache would. A run of large commits
// (a sync records what the server took in batches) otherwise rewrote the whole cache at every
// eighth of its size, several times over in one first sync of a large account. Nothing depends
// on the cache being written: an open replays whatever the log holds past it.
class TablesCacheHold {
 public:
  TablesCacheHold();
  ~TablesCacheHold();
  TablesCacheHold(const TablesCacheHold&) = delete;
  TablesCacheHold& operator=(const TablesCacheHold&) = delete;
};
bool tables_cache_held();

}  // namespace ks::core
