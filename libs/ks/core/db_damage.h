#pragma once
// The checks of the core's tables that cost next to nothing beside building them, made wherever
// the tables are built from the log (every open, a write transaction's catch-up with other
// processes): a bit flipped in the log that still decodes must not open as if it were the data.
//
// - every record of the two metadata tables is stored under its own id;
// - the stored root is its own parent, is not deleted, and belongs to the account;
// - a file whose parent is not stored is one validation accepts so: the top of a share received
//   (it carries grants), a deleted file, or an attachments folder whose document is held.
// What only a signature shows (a flipped deleted flag or file type) is left to `debug validate`:
// a command's path lookup reads every record's parent, so verifying what a command reads would
// mean verifying every record on every open. The tables' cache (tallydb/tables_cache.h) is
// written only of tables that pass.
#include <cstddef>
#include <optional>
#include <string>

#include "base/uuid.h"
#include "ks/core/core_db.h"

namespace ks::core {

struct TableDamage {
  std::size_t table = 0;  // kLocalMetadata, kBaseMetadata or kRoot
  base::Uuid key;         // what the damaged value is stored under
  std::string what;       // one clause naming it
};

// The first damage found, or nothing.
std::optional<TableDamage> find_table_damage(const CoreV5& db);

// The same checks made of what changed since the tables were last found sound: where the
// tables came from a cache (written only of tables that passed), the values the log's records
// after it wrote, and after a catch-up with other processes, the values their records wrote.
// Every value is judged when that cannot tell (no cache, a clear, a file no longer stored,
// a long tail). When nothing is found, what was judged becomes the new point to judge from.
// This process's own writes are judged whole where a cache is written of them
// (refresh_tables_cache), and by the next process as records of the log.
std::optional<TableDamage> find_replayed_damage(CoreV5& db);

// "the database log {file} is damaged at offset {offset}: {what}", the offset being that of the
// last record that wrote the damaged value (read from the log again: the rare path).
std::string describe_damage(const CoreV5& db, const TableDamage& damage);

}  // namespace ks::core
