#pragma once
// Repairs of a merged tree that breaks a tree rule. Each records one new decision that every
// later attempt obeys; a repair with nothing new to record ends the merge with an error that
// begins "sync failed to resolve " and names the files concerned.
#include <string>

#include "ks/model/errors.h"
#include "ks/model/validation_failure.h"
#include "ks/sync/merge_views.h"

namespace ks::sync {

// "{id, id}" in the set's order.
std::string id_set_text(const ValidationFailure::IdSet& ids);

// Records the local moves of the cycle's files (and of the documents of attachments folders on
// it) as reverted; fails when none of them is new.
Result<void> revert_cycle_moves(MergeViews& v, const ValidationFailure::IdSet& cycle, Decisions& d);

// Drops the first live link whose target the merged tree holds deleted. True when that is a new
// decision (start another attempt), false when there is no such link.
Result<bool> drop_links_to_deleted(MergeViews& v, Decisions& d, Attempt& a);

// Records the decision that repairs `failure` (the error `validate` gave, handed back unchanged
// for a kind without a repair). Success means: start another attempt.
Result<void> repair(MergeViews& v, Decisions& d, Attempt& a, KsErr failure);

}  // namespace ks::sync
