#pragma once
// Sharing: giving another user access to a file, taking it back, and the shares other users
// gave this account that it has not placed in its tree yet (pending shares).
//
//   service::share_file(ks, folder, "Bob", tree::ShareMode::Read);   // staged, pushed by sync
//   auto pending = service::get_pending_shares(ks);                   // as bob, after a sync
//   service::reject_share(ks, pending->front().id);                   // bob turns it down
//
// A share is a local change like any other edit: staged on the local view, signed, validated
// and written into the local changes in one write transaction, announced with MetadataChanged
// (actor User) after the commit. A change that fails writes nothing at all: neither the grant
// nor the other user's name.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "ks/model/account.h"
#include "ks/model/errors.h"
#include "ks/model/public_key.h"
#include "ks/tree/file.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

inline constexpr std::string_view kShareServiceTarget = "vo_ra::service::share";

// How share_file learns the other user's public key: the account signing the request and the
// lower-cased name. By default "/get-public-key" on the account's server.
using PublicKeyLookup =
    std::function<Result<model::PublicKey>(const model::Account&, const std::string&)>;
PublicKeyLookup server_public_key_lookup(const core::Ks& ks);

// The name is lower-cased (full Unicode mapping) and its key asked of the server before any
// transaction opens; a name the server does not know is AccountNonexistent. Then, in one write
// transaction, the name is recorded for the key and the share staged (a link shares its
// target): FileNonexistent, RootModificationInvalid, InsufficientPermission below Write,
// ShareAlreadyExists for a live share in the same mode, Validation(SelfShare) for the owner or
// oneself. Another mode, or a withdrawn share, is replaced.
Result<void> share_file(const core::Ks& ks, const base::Uuid& id, std::string_view username,
                        tree::ShareMode mode);
Result<void> share_file(const core::Ks& ks, const base::Uuid& id, std::string_view username,
                        tree::ShareMode mode, const PublicKeyLookup& lookup);

// The user is found among the recorded names, A-Z compared without case and "<unknown>" never
// matching (ShareNonexistent without a match, nothing asked of the server); then delete_share.
Result<void> unshare_file(const core::Ks& ks, const base::Uuid& id, std::string_view username);

// Marks withdrawn the live grants of `id` for `maybe_for` (every live grant without it):
// FileNonexistent, ShareNonexistent when none matched, then validation. Withdrawing the
// account's own grant also deletes its links that lose their access.
Result<void> delete_share(const core::Ks& ks, const base::Uuid& id,
                          const std::optional<model::PublicKey>& maybe_for);
// Withdraws the signed-in account's own grant of `id`.
Result<void> reject_share(const core::Ks& ks, const base::Uuid& id);

// Files other users share with the account, not deleted and not linked from its tree; without
// the list_attachments setting, none inside an attachments folder. Order unspecified.
Result<std::vector<tree::File>> get_pending_shares(const core::Ks& ks);

// Every recorded user name, in the table's order, duplicates and "<unknown>" included.
std::vector<std::string> known_usernames(const core::Ks& ks);

}  // namespace ks::service
