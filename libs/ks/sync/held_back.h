#pragma once
// Local changes the push holds back: those of files whose server change the pull refused. The
// server holds a version of such a file that this device did not take in, and a change made over
// the last-synced version would overwrite that unseen. So the change stays a local change, in
// the tables and in every view of this device, and goes with the first push after a pull that
// takes the server's record in (or finds it back at the last-synced version). A local file put
// where such a record holds another one waits likewise: the server holds that place taken though
// this device shows it free. A deletion of a file this account owns is held back from the push
// too, and then sent over the server's record by itself (owner_deletion.h).
//
//   context.held_back = held_back_changes(base, local, context.refused, account);
//   sync_push(core, context.held_back);
//   held_back_changes_summary(core);   // the `sync` command's warning; empty when none
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "ks/core/db_records.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"

namespace ks::core {
struct Ks;
}

namespace ks::sync {

// The refused files that have a local change, in the order of `refused`; then the live links
// to a refused file that this device never took in, or whose record in `refused_records`
// changes what the rules on links read of it (its owner, folder, deletion or grants); then the
// local changes of files below one of `refused_owner_changes` (the server holds that folder in
// another's tree, so a change made here names an owner the server's tree no longer gives it);
// then the local changes that put a file where one of `refused_records` (the server's records
// of refused files) holds another (same folder, same name); then those that cannot go to the
// server without those (the tree sent without them would break a rule of its shape). Each is
// logged.
std::vector<base::Uuid> held_back_changes(
    const core::MetadataTable& base, const core::MetadataTable& local,
    const std::vector<std::pair<base::Uuid, std::string>>& refused, const model::PublicKey& account,
    const std::vector<base::Uuid>& refused_owner_changes = {},
    std::span<const model::SignedMeta> refused_records = {});

// One line for a person: how many local changes the last sync held back; empty when none was.
// Waits for a sync of this core that is running.
std::string held_back_changes_summary(const core::Ks& ks);

}  // namespace ks::sync
