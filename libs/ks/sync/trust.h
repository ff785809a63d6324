#pragma once
// Who could have written a pulled record: the judge of the pull's intake.
//
//   Judge judge(base, received, entries, keychain);
//   judge.run();                        // every entry gets a verdict, in an order parents first
//   judge.verdict(i); judge.reason(i);
//   judge.refuse(i, why); judge.run();  // a refusal found later: what leaned on it is judged
//                                       // again
//   for (auto [i, hmac] : judge.bodies_wanted()) judge.body_arrived(i, body_of(i, hmac));
//   judge.run();                        // a verdict that waited for its body
//
// The server hands out each file's latest record only, so one record may carry the changes of
// several people, signed by the last of them; and a grant between two users is wrapped under a
// key both of them hold, so it proves only that one of the two (or someone who copied it) made
// it. No device can tell every forgery from every honest history. The judge therefore defeats
// what a key that never held authority can do, and takes every history an honest server hands
// out:
//
// - Authority is read from versions this device trusts, never from the record being judged: the
//   last-synced table, and the records taken in earlier in this pull (a record's folders, its
//   document, and the nearest received files above them are judged before it; a folder it left
//   too, unless the pull puts that folder below it). A signer holds the highest of: its live
//   grants on the file and what lies above it, in either (and one lowered or withdrawn in this
//   pull: see the limits); ownership (a live file has its folder's trusted owner, the top of its
//   chain; a file under a deleted folder keeps its own; and the owner its last-synced version
//   names: see the limits); and, inside a share whose upper folders this device cannot see,
//   write (a grant up there cannot be shown, so what the share's writers could do is taken on
//   trust). That trust covers what lies below the share's top, never the top's own record: its
//   deletion, rename, move or grants need its trusted owner or a grant on it that this device
//   sees. For the file itself a grant in the record counts too, when this
//   account is party to it (it gave it, or, in a record this account signed, received it) and it
//   opens to the file's known key: only its two parties could have made it, the other one only
//   with the key in hand. One it gave counts only where this account's own trusted authority on
//   the file (never trust inside a share: every grant this account holds lies on a file it sees)
//   let it give one: on a file it may only read, any fellow reader holds the key to write it.
// - The tree's own permission check then judges the record with the signer as the user.
// - A record the check refuses may carry another's changes: one who moved or renamed the file
//   before the signer wrote it. It is taken when the signer may write the file where it now is
//   (its own grants, or its folder's chain) and, for a deletion, the folder it is in: a deleted
//   file takes no later change, so its deleter signed last. It is taken too when it gives up a
//   grant the signer held on the file itself (a reader's too: one held live in its last trusted
//   version, or one given in this pull that this account is party to): the signer held the
//   file's key, and signed after whoever made the rest.
// - A new grant in a record may name the file's owner: a share, then moves that gave the file to
//   the grantee (or took it away and back), each sound when it was made. Only a grant that names
//   its own sharer is a share with oneself here.
// - A record that moves a file (or rewraps its key) must hold a key that opens under its folder's
//   key to the file's own key, which never changes, wherever this device knows both: one who
//   never held the file's key cannot make it. The check only refuses; it proves nothing. Likewise
//   a new or changed name must open under the file's key wherever this device knows it: a name
//   sealed under another key would leave the file with no name here.
// - A change no permission rule lists (a link's target, the file type, a size without new
//   content) needs the signer able to write the file's folder, as a rename does; an unchanged
//   record re-signed (or one whose grants differ only in order and wraps) needs a signer who may
//   at least read the file, or who gives up a grant of their own on it. Roots, and files deleted
//   in the trusted state, take no change at all.
// - A file moved where this device cannot see (its new folder unknown, no grant for this
//   account) leaves this device's view, as when the server stops listing it; that is taken when
//   the signer could write the place it left, and refused otherwise.
//   One moved so and shared with this account there (a writer of our folder moves our file into
//   a folder of their own and gives it back to read) stays in view as that share: its new place
//   is judged by what the record claims, as a new share's owner and sharer are, for a signer who
//   could write the place it left; such a signer could have taken it out of view, or deleted
//   it, all the same.
// - A move needs its signer able to write the place the file left, as the tree's check asks;
//   one who could not (a writer who edits a file the owner moved into the writer's folder) is
//   taken only with a key wrap made anew that opens under the new folder's key to the file's
//   own: an honest move always wraps the key anew, so the old wrap under a new folder, or a
//   wrap this device cannot open, proves no mover. A move between two places this device cannot
//   see (a share this account holds, which its owner moved about in the owner's own tree) changes
//   nothing this device shows: it is taken from a signer who may write the file, as the owner's
//   rename of it is (a writer's edit carries the owner's move to a device that missed it).
// - A body that shows the key. Anyone who holds a file's key can write a grant in this account's
//   name that opens to it (see the limits), and is taken wherever this account could have given it;
//   a grant in this account's name counts nowhere else. A new content whose body opens under the
//   file's key and matches the HMAC its record names shows as much: its signer, or one whose
//   content the record carries, held the key. So a record refused for want of authority alone that
//   names a new content of a file this account could share, signed by one whom a grant new in this
//   pull names (on the file in the record, given by this account or a trusted writer of it; or on a
//   folder above it, where it was or where the record moves it, in a record taken in this pull),
//   waits for its body: the intake fetches it from the server before it decides, and stores nothing
//   (the pull's document step still fetches what the merge needs). Once the body opens, the record
//   is judged again with a Write grant on the file itself standing for it. A move shows the key
//   without a body: its wrap, made anew, opens under the new folder's key to the file's own key,
//   and only one who held that key made it; such a move by one whom a grant new in this pull names
//   is judged with the same Write grant standing for it. So is a file this device has not seen,
//   made or moved into a folder this account may write by one whom a grant new in this pull names
//   on a folder above it: its key is the one its record wraps under that folder, and whoever made
//   the wrap could write a grant for that key in this account's name, which is taken. That takes a
//   re-share by a writer and the sharee's edit, an edit under a grant given and lowered while this
//   device was away, and a move (with or without an edit) into a folder under a grant given and
//   lowered while this device was away, whether this device knew the file or not: alice moves her
//   own file into bob's folder while she may write it, which makes it bob's, and bob lowers her to
//   read-only; bob's device that never saw the folder learns the grant only at its lowest, and
//   refusing alice's record would leave it for good with a tree that bob's other device, which took
//   the record, no longer has. A withdrawn grant the last-synced state showed, a grant held
//   unchanged since then (a reader's), a stranger's key and a file this account may only read gain
//   nothing from a body or a wrap; one that does not arrive or does not open leaves the refusal
//   standing, and the next pull asks again (but see the limits for a grant on a folder).
//
// Known limits, not defended here:
// - A server can hand back this account's own older records (a rename undone). A record that
//   reaches this device in the same pull as a withdrawal or lowering of its signer's grant is
//   judged by the grant as it stood before that pull, whatever its time: a grant lowered or
//   withdrawn in a record this pull brings counts as the last-synced version showed it live, and
//   one the record shows withdrawn counts at its mode unless the last-synced version already
//   showed that same grant withdrawn (so a device that never synced the file counts it too, and
//   one given again, which wraps the key anew, counts). A grant given and lowered (and perhaps
//   withdrawn) in one pull counts at its lowest: what its holder wrote under the higher mode is
//   refused until someone whose authority shows signs it again, unless a body, a move's wrap or
//   the wrap of a file new here shows the holder's key (above); a rename, a deletion or a grant
//   alone shows nothing. A grant on a folder is new only in the pull that first brings the
//   folder's record: the folder is taken into the last-synced table then, so a record that was
//   refused in that pull (its body did not arrive) stays refused after it. Likewise a file's
//   owner as its last-synced version names it counts in a pull that moves the file (or a folder
//   above it) into another's tree: that owner could change it until then.
// - Anyone who ever held a file's key (a former reader or writer) can write a grant for
//   themselves that no device can tell from the owner's, or copy an old key wrap back; so one
//   who gives up a grant held on a file may carry any change of that file with it.
// - A new share's claimed owner and sharer cannot be proven here (nor those of a file a writer
//   of its folder moved out of sight and shared back), and a stranger can change what lies below
//   a share whose upper folders this device cannot see, as that share's writers can.
//   A writer of a share this device sees only as itself may likewise move it between places this
//   device cannot see, which it cannot tell from the owner's move the writer's record carries;
//   were the new folder shared with this account later, the file would show there too.
//   One who may write a folder above such a share's top, but holds no grant on the top itself,
//   cannot be told from a stranger here: a change of the top's own record signed by such a writer
//   is refused on this device until its owner signs the top again. The owner's device does so
//   as it takes such a change of a file its account owns (vouch.h), so the refusal lasts until
//   that device syncs; on the owner's device the chain is its own and nothing is taken on trust.
//   A share's top moved into another's tree, though, is taken here only as its mover signed it,
//   by the owner its last-synced version names: the new owner's signature over that move shows
//   nothing (a stranger could sign a move into its own tree so), and the new owner's device
//   signs no such change again. A device that missed the move and pulls it with a later change
//   the new owner signed again meets only that signature, and refuses it. So a writer of a
//   folder above the top who moves the top into their own tree is refused here for good: that
//   move's only proof (the writer's grant up there, the key wrapped under the writer's folder)
//   lies where this device cannot look, a former reader of the file could sign the same record,
//   and the old owner, who owns it no longer, signs it no more. The share stays as last synced,
//   and this account's edits of it are kept as copies (merge.h). Every device of the account
//   refuses that record, but a change one of them made of the share over its last-synced version
//   (placing it, renaming or moving it, a file below it) cannot go to the server, which holds the
//   share in the mover's tree: it is not made, rather than held back on that device alone, so
//   that all of the account's devices show the share as last synced (pending where it was never
//   placed), with what was written in copies. That is done only where the record is refused
//   again at every pull while the server holds it: refused by the judge for its signer's authority
//   alone, signed by another than the last-synced owner, no body wanted, and the top's folder
//   neither last-synced nor in the pull (the authority is then read from the top's last-synced
//   version alone). The files the same move gave the new owner with the top (shares of this
//   account below it, whose records name a folder this device refuses) are refused with it at
//   every pull, and merged so too. Any other refusal for the tree's shape, one a body could turn,
//   or one that a record of a folder this device sees could turn holds the change back. Only a
//   later record ends the refusal: the former owner's own change of the share (taken, as its
//   last-synced owner's), the share moved back into the owner's tree and signed again there, or
//   a folder above it shared with this account; what was not made by then stays unmade, as after
//   a deletion.
//   A deletion of the top by such a writer cannot be signed again (a deleted file takes no
//   change, not even its own record re-signed), so it stays refused here for good, and the share
//   stays as last synced: taking it would let any key that ever saw the record delete a share
//   of ours. The server holds the file deleted all the same and takes no link to it, so a link
//   this device made to it and never pushed cannot wait for the record to be taken, as a held
//   back change does: the merge drops it (merge.h), and the share stays pending, as it is on
//   the account's devices that never placed it.
// - A grant this account is not party to proves nothing here by itself: a record in which one
//   sharee shares a file with another, who then renames or moves that same file (or writes a
//   file this account may only read), is refused until someone whose authority shows signs the
//   file again (the owner's device does, as above). A grant another gave this account proves
//   something only on a file whose key this device already holds. The owner's devices refuse
//   such a record of a file of their own as well, where none of them took the sharer's record
//   before (the sharee's change came first): they keep the file as last synced until the sharer
//   or the owner signs it again, and a change of theirs waits for that, but for a deletion, which
//   goes over the record (owner_deletion.h).
// - A body proves that one who held the file's key made that content, not when: a server that
//   kept an older body of the file can hand it out again in a record that such a new grant's
//   holder signed (a content undone, as a replayed record undoes a rename).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks/core/db_records.h"
#include "ks/core/keychain.h"
#include "ks/model/document_content.h"
#include "ks/model/meta.h"
#include "ks/tree/tree.h"

namespace ks::sync {

enum class Verdict : std::uint8_t {
  Pending,
  Accepted,
  Refused,
  // A last-synced file that leaves this device's view, with what lies below it.
  Left,
  // Nothing this device can place (a file whose folder it does not know): left out unjudged.
  Dropped,
};

class Judge {
 public:
  // `entries`: the indexes of `received` to judge (each id once); the others are ignored.
  Judge(const core::MetadataTable& base, std::span<const model::SignedMeta> received,
        std::vector<std::size_t> entries, const core::Keychain& keychain);
  ~Judge();
  Judge(const Judge&) = delete;
  Judge& operator=(const Judge&) = delete;

  // Judges every entry that is not refused for good, in order, from the last-synced state.
  void run();
  // Refuses an entry for good (a verdict found outside the judge, such as the tree it leaves);
  // the next run judges again what leaned on it.
  void refuse(std::size_t i, std::string why);

  // The refused entries whose verdict a body could turn (see "A body that shows the key" above),
  // with the content each names, in the judging order.
  std::vector<std::pair<std::size_t, model::Hmac>> bodies_wanted();
  // The body the server holds of that content: true when it opens under the file's key and
  // matches the content's HMAC, and the next run judges the entry again with it.
  bool body_arrived(std::size_t i, const model::EncryptedDocument& body);

  Verdict verdict(std::size_t i) const;
  std::string_view reason(std::size_t i) const;
  // Whether a refused entry was refused for its signer's authority alone, by the judge itself
  // (not for the tree it leaves), and no body could turn it (none is wanted, or one showed the
  // key already): over the same last-synced version of the file and the same view above it, it
  // is refused again.
  bool refused_for_authority_alone(std::size_t i);
  // The entries in the order they are judged: what a file leans on comes before it.
  const std::vector<std::size_t>& order() const;
  std::optional<std::size_t> index_of(const base::Uuid& id) const;

  // How many records were judged, and how many files the authority walks looked at, since the
  // judge was made: both grow with the records and their ancestors, never with their product.
  std::size_t judgements() const;
  std::size_t steps() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace ks::sync
