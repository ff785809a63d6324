#pragma once
// An owner's deletion of its own file over a server record this device refused.
//
//   context.deletions_over_refused =
//       owner_deletions_over_refused(base, local, context.refused_records, account);
//   sync_push(core, context.held_back);   // holds them back with the other refused files
//   delete_over_refused(core, context);   // sends each; what went leaves `held_back`
//
// A local change of a file whose server record was refused waits for that record (held_back.h).
// A deletion by this account of a file it owns, where the server's record names it the owner
// still, needs nothing of that record: whatever the record says of the file's name, grants or
// content, its owner may delete it, and nothing of it is taken here. Waiting would wait for good
// where the record is one no device of this account can judge (a grant between two others, given
// while this account's devices were away), and leave the account's devices apart: the one that
// deleted the file shows it gone, the others show it as last synced. So the deletion goes over
// the server's record as it stands: that record, marked deleted and signed as this account's.
// The server takes it from the file's owner, and every device takes the owner's deletion.
//
// A failure only warns, and the deletion stays held back: the next sync pulls what the server
// holds then and tries again.
#include <span>
#include <vector>

#include "ks/core/db_records.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"

namespace ks::core {
struct Ks;
struct SyncContext;
}  // namespace ks::core

namespace ks::sync {

// Of `refused_records` (the server's records of the files the pull refused), those whose file
// this device deleted, that the last-synced version and the record both give this account, and
// that the record does not delete: the records the deletions go over.
std::vector<model::SignedMeta> owner_deletions_over_refused(
    const core::MetadataTable& base, const core::MetadataTable& local,
    std::span<const model::SignedMeta> refused_records, const model::PublicKey& account);

// Sends each of `context.deletions_over_refused` as its record marked deleted, signed by this
// account, over the record itself; each the server took is recorded as synced, leaves the local
// changes and `context.held_back`.
void delete_over_refused(const core::Ks& ks, core::SyncContext& context);

}  // namespace ks::sync
