#pragma once
// The passes of one merge attempt over file metadata. The server's state is the starting point:
// each local change (create, move, rename, delete, share, unshare) is made again on top of it,
// as a freshly signed edit, where its rule and the account's access allow.
//
// In order: scratch_pass (creations, moves, deletions on the scratch tree), merged_structure
// (creations, carried deletions, dropped links, the editable list, moves), then, after the cycle
// check, per_file_edits (names, shares, withdrawn shares, copy numbers, documents) and
// attachments_follow_documents.
#include <vector>

#include "base/uuid.h"
#include "ks/model/errors.h"
#include "ks/sync/merge_views.h"

namespace ks::sync {

class ContentStep;

template <class T>
std::unexpected<KsErr> pass_error(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

Result<void> scratch_pass(MergeViews& v, const Decisions& d, Attempt& a);
Result<void> merged_structure(MergeViews& v, const Decisions& d, Attempt& a);
Result<void> per_file_edits(MergeViews& v, Decisions& d, Attempt& a, ContentStep& contents);
Result<void> attachments_follow_documents(MergeViews& v, Attempt& a);

// Signs the records of `ids` that a pass staged unsigned on `merged`, on the workers and in the
// order of `ids`: each signature needs nothing of the others.
Result<void> sign_staged(MergeViews& v, StagingView& merged, const std::vector<base::Uuid>& ids);

}  // namespace ks::sync
