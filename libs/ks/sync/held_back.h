#pragma once
// Local changes the push holds back: those of files whose server change the pull refused. The
// server holds a version of such a file that this device did not take in, and a change made over
// the last-synced version would overwrite that unseen. So the change stays a local change, in
// the tables and in every view of this device, and goes with the first push after a pull that
// takes the server's record in (or finds it back at the last-synced version).
//
//   context.held_back = held_back_changes(tx->table<core::kLocalMetadata>(), context.refused);
//   sync_push(core, context.held_back);
//   held_back_changes_summary(core);   // the `sync` command's warning; empty when none
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "ks/core/db_records.h"

namespace ks::core {
struct Ks;
}

namespace ks::sync {

// The refused files that have a local change, in the order of `refused`; each is logged.
std::vector<base::Uuid> held_back_changes(
    const core::MetadataTable& local,
    const std::vector<std::pair<base::Uuid, std::string>>& refused);

// One line for a person: how many local changes the last sync held back; empty when none was.
// Waits for a sync of this core that is running.
std::string held_back_changes_summary(const core::Ks& ks);

}  // namespace ks::sync
