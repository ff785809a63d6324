#pragma once
// The previous database, CoreV4: ten tables numbered 1 to 10 in the previous engine's one-file
// log, read whole once by the migration into CoreV5. Table k holds what CoreV5's table k-1 holds.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/uuid.h"
#include "ks/core/db_records.h"
#include "ks/model/account.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"
#include "tallydb/legacy.h"
#include "tallydb/views/lookup.h"

namespace ks::core {

inline constexpr std::string_view kLegacySchemaName = "CoreV4";

// The content of the ten tables after every record was applied, in table order. Holds the open
// log, so the previous database stays locked until this is dropped.
struct LegacyTables {
  std::optional<model::Account> account;                                         // 1
  std::optional<std::int64_t> last_synced;                                       // 2
  std::optional<base::Uuid> root;                                                // 3
  std::unordered_map<base::Uuid, model::SignedMeta, tallydb::UuidHasher> local;  // 4
  std::unordered_map<base::Uuid, model::SignedMeta, tallydb::UuidHasher> base;   // 5
  std::unordered_map<model::PublicKey, std::string> usernames;                   // 6
  std::vector<DocEvent> doc_events;                                              // 7
  std::optional<base::Uuid> client_id;                                           // 8
  std::vector<base::Uuid> id_list;                                               // 9
  std::optional<std::int64_t> last_extracted_panic;                              // 10

  std::shared_ptr<tallydb::LegacyDb> log;
};

// Opens "{dir}/CoreV4.db" (converting an unstamped "CoreV4" first), locked without waiting, and
// applies its records in file order. A record of an unknown table, or a list change at a position
// the list does not have, is not applied: it is logged and left out.
std::expected<LegacyTables, tallydb::LegacyDbError> read_legacy_db(const std::string& dir);

}  // namespace ks::core
