#pragma once
// The tree rules a metadata upsert must keep, judged by the same validation the client runs
// before it commits a change: the signer's tree as the server holds it (every file that names
// the signer, as "/get-updates-v2" hands them out) with the upsert's changes staged over it. A
// client that skipped its checks, or raced another device, is answered with the rule it broke.
//
// The upsert answers for what it changes, not for the whole tree: that tree holds records others
// made (a link of someone else's to a file the signer cannot see, in a folder whose grant was
// withdrawn; a stranger's records), which can break a rule the signer can do nothing about.
// Changes whose neighbourhood keeps every rule pass as the client's near-change validation
// passes them; otherwise the whole tree is validated, and a failure that involves none of the
// changed files sets the records that break it aside for another round. A change that meets a
// failure (a new file with an untouched sibling's name) is refused with it.
#include <optional>
#include <vector>

#include "file_view.h"
#include "ks/api/endpoint_errors.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"

namespace server {

// The stored files that concern one account: its own, and those under a grant to it (withdrawn
// grants included, as the account's client still holds those files).
class SignerTree {
 public:
  SignerTree(const MetaTable& stored, const ks::model::PublicKey& signer);

  const ks::model::SignedMeta* maybe_find(const base::Uuid& id) const;
  std::vector<base::Uuid> tree_ids() const { return ids_; }
  // Leaves a stored file out of the tree; false when it was not in it.
  bool hide(const base::Uuid& id);

 private:
  const MetaTable* stored_;
  std::vector<base::Uuid> ids_;
  ks::tree::IdSet members_;
};

// The upsert's error for the first rule `changes` break in `signer`'s tree, if any. Nothing is
// written.
std::optional<ks::api::UpsertError> check_tree_rules(const MetaTable& stored,
                                                     std::vector<ks::model::SignedMeta> changes,
                                                     const ks::model::PublicKey& signer);

}  // namespace server
