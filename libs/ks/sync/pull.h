#pragma once
// The pull, the first half of a synchronisation: the server's view of the tree into the local
// state.
//
//   if (auto r = sync_pull(core, context); !r) ...   // then the push
//
// In order: the context emptied and the recorded version read; the ids the server lists;
// "/get-updates-v2" from that version and its intake, judged over the last-synced state as it
// stands; the document versions the merge needs; then the prune of what the server no longer
// lists, the merge, the new version and (on the first pull) the root, all in one write
// transaction, so that a process that dies anywhere in it leaves the tables as they were and the
// next pull asks the server from the same version again; then the events; then, unless
// background work looks after them, the user names. The first error ends the pull.
#include <set>
#include <string_view>

#include "base/uuid.h"

#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
struct SyncContext;
}  // namespace ks::core

namespace ks::sync {

Result<void> sync_pull(const core::Ks& ks, core::SyncContext& context);

// The steps of the pull that the others do not own.
Result<void> begin_pull(const core::Ks& ks, core::SyncContext& context);
Result<void> merge_and_record_pull(const core::Ks& ks, core::SyncContext& context);
// With `listed`, the files the server lists: the others are pruned in the same transaction.
Result<void> merge_and_record_pull(const core::Ks& ks, core::SyncContext& context,
                                   const std::set<base::Uuid>* listed);
Result<void> announce_pull(const core::Ks& ks, const core::SyncContext& context);

// For tests of what a process that dies mid-pull leaves behind: when KS_TEST_PULL_CRASH names
// this point ("before-record-commit", "after-record-commit"), the process ends at once there.
void pull_crash_point(std::string_view point);

}  // namespace ks::sync
