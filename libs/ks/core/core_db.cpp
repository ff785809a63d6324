#include "ks/core/core_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "ks/core/legacy.h"
#include "ks/diag/logging.h"

namespace ks::core {

namespace {

using diag::Level;
namespace fs = std::filesystem;

std::unexpected<CoreDbOpenError> db_failure(tallydb::DbError e) {
  return std::unexpected(CoreDbOpenError{core::open_error::Db{std::move(e)}});
}
std::unexpected<CoreDbOpenError> io_failure(int err) {
  return std::unexpected(CoreDbOpenError{core::open_error::Io{os::IoError::from_errno(err)}});
}

fs::path join(std::string_view dir, std::string_view name) {
  return dir.empty() ? fs::path(name) : fs::path(dir) / name;
}

// Whether something is at `path`; an error other than absence is returned.
std::expected<bool, int> path_exists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(errno);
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
    return std::unexpected(CoreDbOpenError{core::open_error::Legacy{std::move(legacy.error())}});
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
        if (auto r = table.insert(k, v); !r) return std::unexpected(std::move(r.error()));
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
  if (::unlink(old.c_str()) != 0) return io_failure(errno);
  KS_LOG(Level::Info, kIoTarget, "migrated the previous database");
  return {};
}

}  // namespace

CoreDbResult<CoreV5> open_core_db(std::string_view writeable_path) {
  const fs::path dir = join(writeable_path, kCoreDbDirName);
  if (auto made = tallydb::create_private_dir(dir); !made) {
    if (const auto* io = made.error().get<tallydb::db_error::Io>())
      return std::unexpected(CoreDbOpenError{core::open_error::Io{io->error}});
    return db_failure(std::move(made.error()));
  }
  auto db = CoreV5::open({.path = dir, .read_only = false, .create_dir = true});
  if (!db) return db_failure(std::move(db.error()));
  report_discarded(*db);
  if (db->table<kAccount>().get()) return std::move(*db);

  for (std::string name :
       {std::string(kLegacySchemaName) + ".db", std::string(kLegacySchemaName)}) {
    auto found = path_exists(join(writeable_path, name));
    if (!found) return io_failure(found.error());
    if (!*found) continue;
    if (auto m = migrate(*db, writeable_path); !m) return std::unexpected(std::move(m.error()));
    break;
  }
  return std::move(*db);
}

CoreDbResult<CoreV5> open_core_db_read_only(std::string_view writeable_path) {
  auto db = CoreV5::open({.path = join(writeable_path, kCoreDbDirName), .read_only = true});
  if (!db) return db_failure(std::move(db.error()));
  return std::move(*db);
}

}  // namespace ks::core
