#pragma once
// What the usage figures (ks/status/usage.h) are measured from, kept with the core so that a
// measure the tables have not moved since is not taken again.
#include <cstdint>

#include "base/uuid.h"
#include "ks/model/public_key.h"

namespace ks::core {

// One file's bytes in the usage figures (ks/status/usage.h): 0 where it does not count.
struct UsageFileBytes {
  base::Uuid id;
  std::uint64_t synced = 0;  // in the last-synced tree
  std::uint64_t local = 0;   // in the local view
  bool operator==(const UsageFileBytes&) const = default;
};
// The sequence number of a table's last change, or 0 when it is empty: an empty table has one
// content however often it was emptied (a merge empties the local changes on every sync).
template <class Table>
std::uint64_t table_change(const Table& table) {
  return table.get().empty() ? 0 : table.last_modified();
}

// The tables a usage breakdown was measured from: while the last-synced and the local-changes
// tables keep their last change (table_change) and their size, and the owner is the same, so is
// the breakdown.
struct UsageMeasured {
  model::PublicKey owner;
  std::uint64_t base_modified = 0, base_size = 0;
  std::uint64_t local_modified = 0, local_size = 0;
  bool operator==(const UsageMeasured&) const = default;
};

}  // namespace ks::core
