#pragma once
// The pull's document step: of the documents the server changed, the versions the coming merge
// needs (documents this device changed too: their last-synced version when it is not stored,
// then the server's) and the new versions of documents whose last-synced version is stored. Every
// other version waits until something reads it.
//
//   if (auto r = fetch_pull_docs(core, context); !r) ...   // versions stored before stay
//
// The choice is made under one read-only transaction, dropped before the first download; the
// downloads run at most fetch_limit() at a time, and each body is checked against the HMAC its
// metadata names before it is stored.
#include <set>
#include <vector>

#include "base/uuid.h"
#include "ks/model/errors.h"
#include "ks/net/doc_fetch.h"

namespace ks::core {
struct Ks;
struct SyncContext;
}  // namespace ks::core

namespace ks::sync {

// The versions to fetch for `context.remote_changes`, each with its check. `listed`: the ids the
// server lists for this account, when the pull prunes the others before it merges; a document
// changed here that the pull shows deleted only by a folder above it has its versions fetched
// when the server still lists it (the prune may keep it, and the merge then reads them).
Result<std::vector<net::DocFetch>> choose_pull_docs(const core::Ks& ks,
                                                    const core::SyncContext& context,
                                                    const std::set<base::Uuid>* listed = nullptr);

// Appends the id of every fetched version to `context.fetched_docs`.
Result<void> fetch_pull_docs(const core::Ks& ks, core::SyncContext& context,
                             const std::set<base::Uuid>* listed = nullptr);

}  // namespace ks::sync
