#include "store.h"

#include <filesystem>

#include "base/debug.h"

namespace server {

std::string document_key(const base::Uuid& id, const ks::model::Hmac& hmac) {
  return id.to_string() + "-" + base::to_hex(base::ByteView(hmac.data(), hmac.size()));
}

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::string& data_dir) {
  tallydb::DbConfig config;
  config.path = std::filesystem::path(data_dir) / kServerDbDirName;
  config.create_dir = true;
  auto db = ServerDb::open(config);
  if (!db) return std::unexpected("cannot open " + config.path.string() + ": " + describe(db.error()));
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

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
