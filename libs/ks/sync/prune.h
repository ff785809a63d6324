#pragma once
// The step of every pull that forgets what the server no longer holds: "/get-file-ids", then,
// in one write transaction, every last-synced file the server did not list leaves both metadata
// tables with everything below it in the local tree and the attachments folders of its
// documents; their stored bodies go once the tables are committed.
//
//   if (auto r = prune_deleted(core); !r) ...   // nothing changed when it fails
//
// What only this device has is never deleted: a file created here and not yet pushed that lies
// below a folder the server lost is moved under the root (its name made unique among the root's
// children) and logged, and so is a synced file moved here into such a folder when the folder it
// came from is gone too; one whose old folder survives goes back there. A file the server still
// lists is never pruned, nor is an attachments folder whose document it lists, nor the root; one
// whose folder it lost goes under the root too, so that the tree stays whole, unless it holds a
// grant for this account: the top of a share, which stays where the server has it. A rescued
// document takes its attachments folder along. An unpushed edit of a document that goes is kept
// as a copy in the nearest folder that stays and may be written (the root if none), and an
// attachments folder made here for that document goes with the copy, as the copy's own, with
// what it holds. One whose document goes with nothing kept of it leaves what was made inside it
// under the root. A listing that leaves out a synced root fails and changes nothing.
//
// A walk that finds every last-synced file listed remembers, in "listing-covered" beside the
// database, the last-synced table it walked (its last change and size) and the listing (the
// SHA-256 of its ids): the next prune that gets the same listing over the same table prunes
// nothing and reads no key. Stale, torn or foreign, the file costs one walk.
#include <cstddef>
#include <set>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "ks/model/digest.h"
#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
class WriteTx;
}

namespace ks::sync {

// A stored body of a file the prune removed: it goes once the tables that named it are committed.
struct PrunedBody {
  base::Uuid id;
  model::Hmac hmac;
};

struct PruneReport {
  std::size_t pruned = 0;
  std::size_t moved_back = 0;
  // Files of this device's own that were moved under the root.
  std::size_t rescued = 0;
};

inline constexpr std::string_view kListingCoveredName = "listing-covered";

Result<void> prune_deleted(const core::Ks& ks);

// "/get-file-ids": every file the server lists for this account.
Result<std::set<base::Uuid>> fetch_listed_ids(const core::Ks& ks);

// The table work for the server's listing, in a write transaction of its own.
Result<PruneReport> prune_with_server_ids(const core::Ks& ks, const std::set<base::Uuid>& server_ids);
// The same in the caller's write transaction (a pull prunes in the one that records it); the
// bodies of what went are added to `bodies`, for delete_pruned_bodies after the commit. The
// files of `unlisted_too` go as if the server did not list them (the pull's files that leave
// with a folder it no longer lists).
Result<PruneReport> prune_unlisted(const core::Ks& ks, core::WriteTx& tx,
                                   const std::set<base::Uuid>& server_ids,
                                   std::vector<PrunedBody>& bodies,
                                   const std::vector<base::Uuid>& unlisted_too = {});

// The same rules for last-synced files the pull found moved where this device cannot see: each
// goes with everything below it, in the caller's write transaction. Their bodies are added to
// `bodies`, for delete_pruned_bodies once that transaction is committed.
Result<PruneReport> prune_left_view(const core::Ks& ks, core::WriteTx& tx,
                                    const std::vector<base::Uuid>& left,
                                    std::vector<PrunedBody>& bodies);
// The edits of `ids` (documents whose bodies the server refused as deleted) as new documents
// under the root, named by the copy rule; each document's own change is dropped, and its body
// with it. Returns how many were kept.
Result<std::size_t> keep_edits_of_deleted(const core::Ks& ks, const std::vector<base::Uuid>& ids);

Result<void> delete_pruned_bodies(const core::Ks& ks, const std::vector<PrunedBody>& bodies);

}  // namespace ks::sync
