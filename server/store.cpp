/*
 * Opens the database under the data directory and supplies what transactions on it rely on:
 * document keys, a version counter kept in the tables themselves, so a dropped transaction takes
 * its version back, and the check for pending changes.
 */
#include "store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/debug.h"

namespace server {

std::string document_key(const base::Uuid& id, const ks::model::Hmac& hmac) {
  return id.to_string() + "-" + base::to_hex(base::ByteView(hmac.data(), hmac.size()));
}

std::uint64_t next_metadata_version(ServerDb& db) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::uint64_t last = db.table<kMetadataVersion>().get().value_or(0);
  // Strictly above the last: last 1000 at time 998 gives 1001, at time 5000 gives 5000. A clock
  // before 1970 counts as 0.
  const std::uint64_t version = std::max(last + 1, static_cast<std::uint64_t>(now > 0 ? now : 0));
  (void)db.table<kMetadataVersion>().set(version);
  return version;
}

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::string& data_dir) {
  tallydb::DbConfig config;
  config.path = std::filesystem::path(data_dir) / kServerDbDirName;
  config.create_dir = true;
  auto db = ServerDb::open(config);
  if (!db) return std::unexpected("cannot open " + config.path.string() + ": " + describe(db.error()));
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

// Asked by transact after the body has run; one table with changes is enough to make it commit.
bool Store::has_pending() {
  for (std::size_t i = 0; i < ServerDb::kTableCount; ++i) {
    if (db_.view(i).has_pending()) return true;
  }
  return false;
}

std::string Store::describe(const tallydb::DbError& e) {
  return base::debug_string(e);
}

}  // namespace server
