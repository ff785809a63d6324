#pragma once
// The owner's signature over what its grantees cannot judge for themselves.
//
//   vouch_for_unseen_authority(base, local, context.remote_changes, account);
//   sync_push(core, context.held_back);   // signs each staged record again with this account
//
// A grantee of a file judges a change of it by the authority its own device can see. A writer
// of a folder above the file, or one whose grant on the file came from a re-sharer, holds an
// authority that another grantee holding only the file cannot see (the folder is out of its
// sight, or the grant proves nothing to a device not party to it): that grantee refuses the
// change, rightly, since a reader of the file could have signed it all the same. The owner's
// device sees the whole chain and has judged the change by it; when it takes such a change of a
// file this account owns, it stages the record as it took it, so that the push signs it again as
// the owner's, which every grantee takes. It vouches only for what its own judge took: nothing is
// signed here that this device did not trust.
#include <span>

#include "ks/core/db_records.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"

namespace ks::sync {

// Stages, for the push, the last-synced record of each file in `taken` (the changes this pull
// accepted, already in `base`) that this account owns, that another key signed without a live
// Write grant on the file given by this account, and that a third user holds a live grant on
// (one who sees the file itself, perhaps not where its signer's authority lies). A file with a
// local change is left alone: the push signs that one as this account's anyway. Deletions are
// left too: a deleted file's record takes no other signature.
Result<void> vouch_for_unseen_authority(const core::MetadataTable& base, core::MetadataTable& local,
                                        std::span<const model::SignedMeta> taken,
                                        const model::PublicKey& account);

}  // namespace ks::sync
