#pragma once
// The two readings of the local database that the status and the usage need: the local view
// (the last-synced table under the local changes) and the ids of the files changed locally.
#include <vector>

#include "base/uuid.h"
#include "ks/core/core_db.h"
#include "ks/core/transactions.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"

namespace ks::status {

inline auto status_local_view(const core::CoreV5& db) {
  return tree::CachingTree(tree::stage(tree::CoreTree(&db.table<core::kBaseMetadata>()),
                                         tree::CoreTree(&db.table<core::kLocalMetadata>())));
}

// In the table's own order, which stays the same while the table does.
inline std::vector<base::Uuid> local_change_ids(const core::Ks& ks) {
  auto tx = core::ro_transaction(ks);
  return tx->table<core::kLocalMetadata>().keys();
}

}  // namespace ks::status
