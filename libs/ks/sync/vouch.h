#pragma once
// The owner's signature over what its grantees cannot judge for themselves.
//
//   sync_push(core, context.held_back);
//   vouch_for_unseen_authority(core, context.remote_changes,    // after a push that worked
//                              context.came_to_account);
//
// A grantee of a file judges a change of it by the authority its own device can see. A writer
// of a folder above the file, or one whose grant on the file came from a re-sharer, holds an
// authority that another grantee holding only the file cannot see (the folder is out of its
// sight, or the grant proves nothing to a device not party to it): that grantee refuses the
// change, rightly, since a reader of the file could have signed it all the same. So does a
// grant this account gave the signer in the record itself, on a grantee's device that last saw
// it lower (this account lowered it, that device synced, and this account gave it back): to that
// device a grant between two others, raised since, could be the signer's own forgery. Nothing
// tells this device which grantee saw what, so it vouches for such a change too. The owner's
// device sees the whole chain and has judged the change by it; when it takes such a change of a
// file this account owns, it sends the record as it took it, signed again as the owner's, which
// every grantee takes. It vouches only for what its own judge took: nothing is signed here that
// this device did not trust, and nothing in the record changes.
//
// Nor does it vouch for a change that brought the file into this account's tree (its last-synced version was
// another's, or this device had none): its former owner moved it in, or a writer of the place it
// left, with the grants that owner's side gave. A grantee knew the file under that owner, and its
// device judges the move by that owner's authority, which its last-synced version shows; this
// account is nobody to it until it takes that move, and the owner's signature would put in its
// place, for good, one it cannot judge (a stranger who signed the move into its own tree could
// take the whole share so). A grantee that meets the file first in that record judges it as a
// new share, by what it claims: its signer as its sharer or as a writer the record names.
//
// A change that took a file of this account's into another's tree is vouched for too, where it
// gives this account write on the file: a writer of the folder the file was in moved it into
// their own tree and gave it back. Another device of this account may have last synced the file
// in a folder that writer could never write (this device moved it into the writer's folder
// while that one was away): it cannot tell the writer's record from one that took our file out
// of a folder of ours the writer never could write, refuses it, and would show the file as ours
// for good while this device shows it the writer's. This device saw where the file was and
// judged the move by that; its signature over the record, unchanged, is this account's own, and
// the other device takes it (a file this account could write where it was, moved where it holds
// a grant). The server takes it from a writer of the file, and so does a grantee that took the
// writer's record (the writer's grant to this account is in its trusted version) or meets the
// file first in this one (a new share, by a writer it names). Where the record gives this
// account only read, the server takes no change of it from this account, and the other device
// refuses the record as before.
//
// Known limits of that: this device vouches only where its pull takes the file out of this
// account's tree. Where it gave the file away by its own push (it moved the file's folder into
// the writer's folder) and the writer moved the file on after that, its last-synced version is
// already the writer's, nothing is signed again, and the other device, away through both,
// refuses the writer's record as before. And the file's new owner's device signs this account's
// record once more as the owner's where a third user holds a grant on it: the other device, if
// it pulls only after that, meets the owner's signature instead of this account's, and refuses
// it as before.
//
// Known limit: a grantee's device away since before such a move that pulls, in one record, the
// move and a later change this device vouched for (a writer of the folder above renames the
// moved folder after this device took the move) sees only this account's signature over the
// move, and refuses the record, as a device that took the move refuses the writer's.
//
// The signature goes in a request of its own after the push. The server takes a request whole or
// not at all, so a refused one is sent again a record at a time: one file deleted or changed by
// another since the pull must not keep the signature from the rest. A failure (the server moved
// on since the pull, or refuses it) only warns: the next sync pulls what the server holds, and a
// grantee's device refuses what it refused before, as it would without the owner's signature.
#include <span>

#include "base/uuid.h"
#include "ks/model/meta.h"

namespace ks::core {
struct Ks;
}

namespace ks::sync {

// Of `taken` (the changes the last pull accepted), each file this account owns that the
// last-synced table still holds as taken, that another key signed, and that a third user holds
// a live grant on (one who sees the file itself, perhaps not where its signer's authority lies,
// or saw the signer's grant lower than it is now), with no local change (the push
// signs that one as this account's anyway), and that is not among `came_to_account` (the
// changes that brought their file into this account's tree): sent again signed by this
// account. Deletions are left alone: a deleted file's record takes no other signature.
// Of `left_account` (the changes, signed by another, that took a file out of this account's
// tree), each that gives this account write on the file, is held as taken and has no local
// change: sent again signed by this account too.
void vouch_for_unseen_authority(const core::Ks& ks, std::span<const model::SignedMeta> taken,
                                std::span<const base::Uuid> came_to_account,
                                std::span<const base::Uuid> left_account);

}  // namespace ks::sync
