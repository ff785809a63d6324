#pragma once
// What a pull takes in of the server's metadata changes: "/get-updates-v2" from the recorded
// version, then, of the files it names, those this device can place and trusts.
//
//   auto r = fetch_updates(core, context);  // remote_changes, as_of_version, new_root, refused,
//                                           // left_view
//
// Each record is judged by what its signer could have written (trust.h has the rule and its
// limits), and the tree the taken records leave must keep the rules of a tree's shape: a record
// that would break them (a cycle, two files of one name, a second root of one owner, ...) is
// refused like any other. A refused change is logged with its id and reason, kept in the context
// for the merge and the `sync` command's warning, and the version is not recorded past it, so
// that every later pull judges it again. A reply that names one file twice is refused whole. A
// last-synced file moved where this device cannot see, by one who could write where it was,
// leaves this device's view as the prune makes files go that the server no longer lists. So
// does a refused file whose last-synced folder the server no longer lists, with what lies below
// it: nothing this device trusts places it elsewhere.
//
// Of the trusted files, one is taken when its parent is known (received or last-synced), its
// document is known (an attachments folder), it is deleted and was synced here, or it is shared
// with this account;
// files whose bytes equal their last-synced record are dropped. When no root is recorded, the
// first taken root of this account's own is the root.
//
// Nothing is written: the database is only read, after the reply has arrived.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ks/core/db_records.h"
#include "ks/core/keychain.h"
#include "ks/model/document_content.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"

namespace ks::core {
struct Ks;
struct SyncContext;
}  // namespace ks::core

namespace ks::sync {

// `listed`: the ids the server lists for this account, when the pull prunes the others before
// it merges; the tree the taken records must leave is judged without those.
Result<void> fetch_updates(const core::Ks& ks, core::SyncContext& context,
                           const std::set<base::Uuid>* listed = nullptr);

struct Refusal {
  base::Uuid id;
  std::string reason;
  bool operator==(const Refusal&) const = default;
};

struct IntakeResult {
  std::vector<model::SignedMeta> accepted;
  // Refused for their signature, their signer or the tree they would leave, in the server's
  // order.
  std::vector<Refusal> refused;
  // Of those, the files whose refused record deletes them by their own flag: the server holds
  // each deleted, whoever made the record.
  std::vector<base::Uuid> refused_deletions;
  // Of those, the last-synced files of another account whose refused record names another owner:
  // the server may hold each in that owner's tree (moved there by one this device cannot see).
  std::vector<base::Uuid> refused_owner_changes;
  // Of those, the share tops whose record every later pull refuses as long as the server holds
  // it (see refused_for_good in intake.cpp, and the limits in trust.h), and the files that the
  // same move gave the top's new owner with it (refused_with_a_top).
  std::vector<base::Uuid> owner_changes_refused_for_good;
  // Last-synced files that leave this device's view, with what lies below them.
  std::vector<base::Uuid> left_view;
  // Last-synced files the server still lists that go with a folder it no longer lists: one whose
  // record was refused keeps its last-synced place there, and what lies below it goes too. Taken
  // records of files among them or below them are left out of `accepted`.
  std::vector<base::Uuid> left_with_folder;
  // How many times a file was judged (each once, and again what leaned on a record refused
  // for the tree's shape or shown by its body), and how many files the walks of the judging
  // looked at.
  std::size_t judgements = 0;
  std::size_t steps = 0;
};

// The server's body of one version of a document, or nothing when it cannot be had: how the
// judge sees a body that may show a signer's key (trust.h). Nothing is stored.
using BodyFetch = std::function<std::optional<model::EncryptedDocument>(const base::Uuid&,
                                                                        const model::Hmac&)>;

// The filter over the last-synced table and one reply, for the keychain's account. Entries whose
// bytes equal their last-synced record are neither judged nor accepted. With `listed`, the
// last-synced files it leaves out count as gone for the tree's shape (not for who could write
// what: that is read from the versions this device trusts). With `bodies`, a refused record
// whose verdict waits for its body is judged again once the body shows the signer's key;
// without, it stays refused.
Result<IntakeResult> accept_remote(const core::MetadataTable& base,
                                   std::span<const model::SignedMeta> received,
                                   const core::Keychain& keychain,
                                   const std::set<base::Uuid>* listed = nullptr,
                                   const BodyFetch* bodies = nullptr);

// One line for a person: how many changes the last pull refused and the first reason; empty
// when none was. Waits for a sync of this core that is running.
std::string refused_changes_summary(const core::Ks& ks);

}  // namespace ks::sync
