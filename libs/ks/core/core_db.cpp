#include "ks/core/core_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ks/core/db_damage.h"
#include "ks/core/legacy.h"
#include "ks/diag/logging.h"

namespace ks::core {

namespace {

using diag::Level;
namespace fs = std::filesystem;

std::unexpected<CoreDbOpenError> db_failure(tallydb::DbError e) {
  return std::unexpected(CoreDbOpenError{core::open_error::Db{std::move(e)}});
}
std::unexpected<CoreDbOpenError> io_failure(int err, std::string what) {
  return std::unexpected(
      CoreDbOpenError{core::open_error::Io{os::IoError::from_errno(err)}, std::move(what)});
}

fs::path join(std::string_view dir, std::string_view name) {
  return dir.empty() ? fs::path(name) : fs::path(dir) / name;
}

enum class Found { Nothing, RegularFile, Other };

// What is at `path` itself (a link is not followed); an error other than absence is returned.
std::expected<Found, int> entry_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return S_ISREG(st.st_mode) ? Found::RegularFile : Found::Other;
  if (errno == ENOENT || errno == ENOTDIR) return Found::Nothing;
  return std::unexpected(errno);
}

// A cache costs a pass over every value to write; it is rewritten once the log has grown past it
// by an eighth of its size (and 128 KiB at least), so that an open replays at most about that.
constexpr std::uint64_t kMinUncachedBytes = std::uint64_t{128} << 10;

// Tables that pass the damage checks, or the damage named. Tables read from the tables' cache
// are those the checks passed when it was written (refresh_tables_cache writes no other), every
// frame of it under its check sum: only what the log's records after it wrote is judged.
// `whole`: this process wrote to the tables since they were read (a migration), so the checks
// read every value.
CoreDbResult<CoreV5> checked(CoreV5 db, bool whole = false) {
  if (auto damage = whole ? find_table_damage(db) : find_replayed_damage(db))
    return std::unexpected(
        CoreDbOpenError{core::open_error::Damaged{describe_damage(db, *damage)}});
  return db;
}

void report_discarded(CoreV5& db) {
  if (auto bytes = db.log().take_discarded())
    KS_LOG(Level::Error, kIoTarget, "discarded an incomplete database write",
           diag::field("bytes", *bytes));
}

// Copies every table of the previous database into CoreV5 in one transaction. On any failure
// the transaction is aborted, so CoreV5 is as it was and the previous file stays for next time.
CoreDbResult<void> migrate(CoreV5& db, std::string_view writeable_path) {
  auto legacy = read_legacy_db(std::string(writeable_path.empty() ? "." : writeable_path));
  if (!legacy)
    return std::unexpected(CoreDbOpenError{
        core::open_error::Legacy{std::move(legacy.error())},
        "read the previous database " +
            join(writeable_path, std::string(kLegacySchemaName) + ".db").string()});
  auto tx = db.begin_transaction();
  if (!tx) return db_failure(std::move(tx.error()));

  auto copy = [&]() -> std::expected<void, tallydb::DbError> {
    auto& t = *legacy;
    auto set = [](auto& table, const auto& v) -> std::expected<void, tallydb::DbError> {
      if (!v) return {};
      if (auto r = table.set(*v); !r) return std::unexpected(std::move(r.error()));
      return {};
    };
    auto insert_all = [](auto& table, const auto& map) -> std::expected<void, tallydb::DbError> {
      for (const auto& [k, v] : map)
        if (auto r = table.put(k, v); !r) return std::unexpected(std::move(r.error()));
      return {};
    };
    auto push_all = [](auto& table, const auto& list) -> std::expected<void, tallydb::DbError> {
      for (const auto& v : list)
        if (auto r = table.push(v); !r) return std::unexpected(std::move(r.error()));
      return {};
    };
    std::expected<void, tallydb::DbError> r;
    if (r = set(db.table<kAccount>(), t.account); !r) return r;
    if (r = set(db.table<kLastSynced>(), t.last_synced); !r) return r;
    if (r = set(db.table<kRoot>(), t.root); !r) return r;
    if (r = insert_all(db.table<kLocalMetadata>(), t.local); !r) return r;
    if (r = insert_all(db.table<kBaseMetadata>(), t.base); !r) return r;
    if (r = insert_all(db.table<kUsernames>(), t.usernames); !r) return r;
    if (r = push_all(db.table<kDocEvents>(), t.doc_events); !r) return r;
    if (r = set(db.table<kClientId>(), t.client_id); !r) return r;
    if (r = push_all(db.table<kIdList8>(), t.id_list); !r) return r;
    return set(db.table<kLastExtractedPanic>(), t.last_extracted_panic);
  }();
  if (!copy) {
    (void)db.abort_transaction(std::move(*tx));
    return db_failure(std::move(copy.error()));
  }
  if (auto c = db.commit_transaction(std::move(*tx)); !c) return db_failure(std::move(c.error()));

  legacy->log.reset();  // unlocks and closes the previous database
  const fs::path old = join(writeable_path, std::string(kLegacySchemaName) + ".db");
  if (::unlink(old.c_str()) != 0) return io_failure(errno, "remove " + old.string());
  KS_LOG(Level::Info, kIoTarget, "migrated the previous database");
  return {};
}

// A previous database whose bytes make no sense (a bad stamp, a record that does not decode)
// will not read any better next time; an I/O failure (it is locked, a disk error) might.
bool unreadable_legacy(const CoreDbOpenError& e) {
  const auto* legacy = std::get_if<core::open_error::Legacy>(&e.kind);
  if (!legacy) return false;
  // A symbolic link in its place is never read through.
  if (const auto* io = std::get_if<tallydb::legacy_error::Io>(&legacy->error.kind))
    return io->error.os_code == ELOOP;
  return true;
}

// Moves `old` (a previous database's name) to "{old}.unreadable" (or ".unreadable.N" when that
// is taken), so that it no longer stands in front of every command, and says so.
void set_aside_unreadable(const fs::path& old, const std::string& why) {
  fs::path aside = old;
  aside += ".unreadable";
  for (unsigned n = 1; ::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, aside.c_str(),
                                   RENAME_NOREPLACE) != 0;
       ++n) {
    if (errno != EEXIST) {
      const std::string text = "the previous database " + old.string() +
                               " cannot be read (" + why + ") nor moved aside: " +
                               std::strerror(errno);
      KS_LOG(Level::Error, kIoTarget, text);
      std::fprintf(stderr, "warning: %s\n", text.c_str());
      return;
    }
    aside = old;
    aside += ".unreadable." + std::to_string(n);
  }
  const std::string text = "the previous database " + old.string() + " cannot be read (" +
                           why + "); it was moved to " + aside.string() + " and is not migrated";
  KS_LOG(Level::Warn, kIoTarget, text);
  std::fprintf(stderr, "warning: %s\n", text.c_str());
}

// Migrates the previous database when no account is stored yet and one is there.
CoreDbResult<CoreV5> migrate_if_due(CoreV5 db, std::string_view writeable_path) {
  if (db.table<kAccount>().get()) return db;

  const fs::path legacy_log = join(writeable_path, std::string(kLegacySchemaName) + ".db");
  for (std::string name :
       {std::string(kLegacySchemaName) + ".db", std::string(kLegacySchemaName)}) {
    const fs::path path = join(writeable_path, name);
    auto found = entry_at(path);
    if (!found) return io_failure(found.error(), "look for " + path.string());
    if (*found == Found::Nothing) continue;
    // Only a regular file is a previous database. A FIFO would block the read for ever and a
    // folder would fail it on every start; either is set aside once, and the oldest form may
    // still be behind it.
    if (*found == Found::Other) {
      set_aside_unreadable(path, "it is not a regular file");
      continue;
    }
    auto m = migrate(db, writeable_path);
    if (!m && unreadable_legacy(m.error())) {
      set_aside_unreadable(legacy_log,
                           std::get<core::open_error::Legacy>(m.error().kind).error.message());
      break;
    }
    if (!m) return std::unexpected(std::move(m.error()));
    break;
  }
  return db;
}

}  // namespace

std::string CoreDbOpenError::describe() const {
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, core::open_error::Io>) {
          std::string text = v.error.message;
          if (v.error.os_code) text += " (os error " + std::to_string(*v.error.os_code) + ")";
          return what.empty() ? text : what + ": " + text;
        } else if constexpr (std::is_same_v<V, core::open_error::Db>) {
          return v.error.describe();
        } else if constexpr (std::is_same_v<V, core::open_error::Damaged>) {
          return v.text;
        } else {
          return (what.empty() ? "" : what + ": ") + v.error.message();
        }
      },
      kind);
}

CoreDbResult<CoreV5> open_core_db(std::string_view writeable_path) {
  const fs::path dir = join(writeable_path, kCoreDbDirName);
  if (auto made = tallydb::create_private_dir(dir); !made) {
    if (const auto* io = made.error().get<tallydb::db_error::Io>())
      return std::unexpected(CoreDbOpenError{core::open_error::Io{io->error}, io->what});
    return db_failure(std::move(made.error()));
  }
  auto db = CoreV5::open({.path = dir, .read_only = false, .create_dir = true});
  if (!db) return db_failure(std::move(db.error()));
  report_discarded(*db);
  const std::uint64_t read = db->last_modified();
  auto opened = migrate_if_due(std::move(*db), writeable_path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const bool migrated = opened->last_modified() != read;
  auto sound = checked(std::move(*opened), migrated);
  if (sound) refresh_tables_cache(*sound);
  return sound;
}

CoreDbResult<CoreV5> open_core_db_read_only(std::string_view writeable_path) {
  auto db = CoreV5::open({.path = join(writeable_path, kCoreDbDirName), .read_only = true});
  if (!db) return db_failure(std::move(db.error()));
  return checked(std::move(*db));
}

namespace {
std::atomic<int> g_cache_holds{0};
}  // namespace

TablesCacheHold::TablesCacheHold() { g_cache_holds.fetch_add(1, std::memory_order_relaxed); }
TablesCacheHold::~TablesCacheHold() { g_cache_holds.fetch_sub(1, std::memory_order_relaxed); }
bool tables_cache_held() { return g_cache_holds.load(std::memory_order_relaxed) > 0; }

void refresh_tables_cache(CoreV5& db) {
  if (db.log().read_only()) return;
  if (db.uncached_bytes() < std::max(kMinUncachedBytes, db.cache_bytes() / 8)) return;
  if (find_table_damage(db)) return;
  if (auto saved = db.save_cache(); !saved)
    KS_LOG(Level::Warn, kIoTarget, "could not write the tables cache",
           diag::field("error", saved.error()));
}

}  // namespace ks::core
